// A method bound to an object, taking one untyped argument: the form of periodic jobs, one-shot
// jobs and their completions. The pair of code and object is the job's identity; the argument is
// not.
#pragma once

namespace varnel {

struct TJobMethod {
  using Code = void (*)(void* object, void* arg);

  Code code = nullptr;
  void* object = nullptr;

  bool HasCode() const { return code != nullptr; }
  void operator()(void* arg) const { code(object, arg); }
  friend bool operator==(const TJobMethod&, const TJobMethod&) = default;
};

namespace detail {
template <auto Method, class T>
void CallBoundJob(void* object, void* arg) {
  (static_cast<T*>(object)->*Method)(arg);
}
}  // namespace detail

// Binds `object->Method(void*)`. The code pointer is one per (Method, T), so binding the same
// method of the same object twice gives equal values, as the job's identity needs.
template <auto Method, class T>
TJobMethod BindJob(T* object) {
  return TJobMethod{&detail::CallBoundJob<Method, T>, object};
}

}  // namespace varnel
