/*
 * Starts a given number of POSIX threads with a set stack size, each running one shared function.
 * Every started thread is joined before the call returns or throws.
 */
#include "velora/core/thread_pool.hpp"

#include <pthread.h>

#include <system_error>

namespace velora::detail {

namespace {

// Has C linkage to match pthread's start routine type. work points to the caller's function, which
// outlives the thread because every thread is joined first.
extern "C" void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

// Joins the threads started so far when it goes out of scope, as a vector of std::jthread would.
class Started {
 public:
  // Reserving up front keeps add from reallocating after a thread has started.
  explicit Started(std::size_t count) { threads_.reserve(count); }
  ~Started() {
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }
  void add(pthread_t t) { threads_.push_back(t); }

 private:
  std::vector<pthread_t> threads_;
};

}  // namespace

void run_on_threads(std::size_t count, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  // Destroys the attributes on every exit, including a throw.
  struct Attr {
    pthread_attr_t& a;
    ~Attr() { pthread_attr_destroy(&a); }
  } attr_guard{attr};
  if (int rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes))
    throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
  Started started(count);
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t t;
    if (int rc = pthread_create(&t, &attr, &run_work, const_cast<std::function<void()>*>(&work)))
      throw std::system_error(rc, std::generic_category(), "pthread_create");
    started.add(t);
  }
}

}  // namespace velora::detail
