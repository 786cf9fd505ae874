// A method bound to an object: the one shape of every callback in the program (periodic jobs,
// one-shot jobs and their completions, exchange completions, operation handlers).
//
// The pair of code and object is the callback's identity, so binding the same method of the same
// object twice gives equal values: lists of jobs and handlers find and refuse duplicates by it. A
// plain value; any thread may copy it, and it is called on whichever thread its user says.
#pragma once

namespace varnel {

template <class Arg, class Result = void>
struct TBoundMethod {
  using Code = Result (*)(void* object, Arg arg);

  Code code = nullptr;
  void* object = nullptr;

  bool HasCode() const { return code != nullptr; }
  Result operator()(Arg arg) const { return code(object, arg); }
  friend bool operator==(const TBoundMethod&, const TBoundMethod&) = default;
};

namespace detail {
template <auto Method, class T, class Arg, class Result>
Result CallBoundMethod(void* object, Arg arg) {
  return (static_cast<T*>(object)->*Method)(arg);
}
}  // namespace detail

// Binds `object->Method(Arg)`. The code pointer is one per (Method, T), which is what makes two
// bindings of one method to one object compare equal.
template <class Arg, auto Method, class T, class Result = void>
TBoundMethod<Arg, Result> BindMethod(T* object) {
  return TBoundMethod<Arg, Result>{&detail::CallBoundMethod<Method, T, Arg, Result>, object};
}

}  // namespace varnel
