// Compiled by Clang with -Wthread-safety: a guarded member touched without its lock must be
// refused, and the same member touched under MutexLock or in a REQUIRES function accepted.

#include "base/mutex.h"

namespace {

class Counter {
 public:
  void Add() {
    mirevo::base::MutexLock lock(mu_);
    addLocked();
  }
#ifdef PROBE_UNLOCKED
  int Peek() const { return n_; }
#endif

 private:
  void addLocked() REQUIRES(mu_) { ++n_; }

  mutable mirevo::base::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Add();
}
