// Singleton<T>: one process-wide T, built on first use and destroyed at exit.
//
// The instance is a function-local static, so construction is thread-safe and
// its destructor runs from the process's exit handlers. A library whose
// instance must be shared with the program that loads it declares an explicit
// specialization of GetInstance() in its own header and defines it once, in
// the library: host and library then reach the same object.
#ifndef NQ_SINGLETON_H
#define NQ_SINGLETON_H

template <class T>
class Singleton {
 public:
  static T& GetInstance() {
    static T instance;
    return instance;
  }

  Singleton() = delete;
};

#endif  // NQ_SINGLETON_H
