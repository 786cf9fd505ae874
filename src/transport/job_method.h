// A method bound to an object, taking one untyped argument: the form of periodic jobs, one-shot
// jobs and their completions. The pair of code and object is the job's identity; the argument is
// not.
#pragma once

#include "common/bound_method.h"

namespace varnel {

using TJobMethod = TBoundMethod<void*>;

// Binds `object->Method(void*)`.
template <auto Method, class T>
TJobMethod BindJob(T* object) {
  return BindMethod<void*, Method>(object);
}

}  // namespace varnel
