// Objects a test hands to code that keeps them until the process ends (a
// proxy instance, its threads): kept reachable here, so that the leak
// checker of the sanitizer builds tells them from real leaks.
#ifndef TESTS_SUPPORT_KEEP_ALIVE_H_
#define TESTS_SUPPORT_KEEP_ALIVE_H_

#include <mutex>
#include <vector>

namespace test_support {

inline void KeepAliveRecord(const void* p) {
  static std::mutex lock;
  static std::vector<const void*>* kept = new std::vector<const void*>;
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(p);
}

// Returns |p| after recording it for the life of the process.
template <class T>
T* KeepAlive(T* p) {
  KeepAliveRecord(p);
  return p;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_KEEP_ALIVE_H_
