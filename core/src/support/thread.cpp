/*
 * Starts threads with a chosen name, stack size and signal mask, and owns them through a move-only
 * handle. `spawn` packs the cut name and the body into a heap record; `thread_main` takes that
 * record over on the new thread, sets the name from it and runs the body through `run_guarded`.
 * The handle's joinable flag alone decides whether a join or detach is still owed.
 */
#include "support/thread.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include "support/fatal.hpp"
#include "support/os_error.hpp"

namespace korva::thread {
namespace {

// The process's first thread initialises this before any other thread exists; threads
// started by `spawn` overwrite it with their own name.
thread_local std::string t_name = ::getpid() == ::gettid() ? "main" : std::string(kUnnamed);

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

// Steps back from byte 15 while that byte continues a UTF-8 character. Eight two-byte characters
// make 16 bytes: byte 15 is a continuation and byte 14 a lead byte, so 14 bytes, seven whole
// characters, stay.
std::string cut_name(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::size_t end = kMaxNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  t_name = start->name.empty() ? std::string(kUnnamed) : start->name;
  // pthread_setname_np refuses names over 15 bytes, which is why `spawn` cuts the name first.
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  run_guarded(start->body);
  return nullptr;
}

}  // namespace

void run_guarded(std::move_only_function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    fatal_now(error.what());
  } catch (...) {
    fatal_now("unknown exception");
  }
}

std::string_view current_name() noexcept { return t_name; }

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined first; once its handle is overwritten, nothing here could
    // join it.
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() noexcept {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(handle_, nullptr);
}

void Thread::detach() noexcept {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(handle_);
}

std::expected<Thread, std::string> spawn(std::string name, std::size_t stack_size,
                                         std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{cut_name(std::move(name)), std::move(body)});

  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error_text(rc));
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { ::pthread_attr_destroy(attr); }
  } attr_guard{&attr};
  if (int rc = ::pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    return std::unexpected(os_error_text(rc));
  }

  // The new thread inherits the creator's signal mask: block SIGUSR1 around the creation
  // so it is blocked from the thread's first instruction.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  Thread thread;
  int rc = ::pthread_create(&thread.handle_, &attr, thread_main, start.get());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Checked after the mask is restored, so a failed creation leaves the caller's mask as it was;
  // `start` still owns the record and frees it.
  if (rc != 0) return std::unexpected(os_error_text(rc));
  start.release();  // owned by the new thread now
  thread.joinable_ = true;
  return thread;
}

}  // namespace korva::thread
