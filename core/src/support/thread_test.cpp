/*
 * Checks what a spawned thread sees of itself and how its handle behaves. `run_and_look` starts a
 * thread that records its names, signal mask and stack size, joins it and returns the record,
 * which the naming, signal and stack tests compare with what they asked for. The other tests cover
 * a refused creation, the join on destruction and the name of the first thread.
 */
#include "support/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>

namespace korva::thread {
namespace {

struct Seen {
  std::string current_name;
  std::string kernel_name;
  bool sigusr1_blocked = false;
  std::size_t stack_size = 0;
};

// The body writes into `seen` by reference, so the join must come before the return: it keeps
// `seen` alive for the thread and makes its writes visible here. After a failed spawn the default
// values come back.
Seen run_and_look(std::string name, std::size_t stack_size) {
  Seen seen;
  auto spawned = spawn(std::move(name), stack_size, [&] {
    seen.current_name = std::string(current_name());
    char kernel[32] = {};
    ::pthread_getname_np(::pthread_self(), kernel, sizeof kernel);
    seen.kernel_name = kernel;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    seen.sigusr1_blocked = sigismember(&mask, SIGUSR1) == 1;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &seen.stack_size);
      ::pthread_attr_destroy(&attr);
    }
  });
  EXPECT_TRUE(spawned.has_value()) << spawned.error();
  if (spawned) spawned->join();
  return seen;
}

TEST(Spawn, NamesTheThreadWithinTheKernelLimit) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"worker-0", "worker-0"},
      {"resolution-1234", "resolution-1234"},                               // exactly 15 bytes
      {"resolution-12345", "resolution-1234"},                              // cut to 15
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",  // 8 x e acute
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},         // cut before a split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = run_and_look(c.name, kRuntimeStackSize);
    EXPECT_EQ(seen.current_name, c.expected);
    EXPECT_EQ(seen.kernel_name, c.expected);
  }
  EXPECT_EQ(run_and_look("", kRuntimeStackSize).current_name, kUnnamed);
}

TEST(Spawn, BlocksSigusr1InTheNewThreadOnly) {
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGUSR1);
  sigset_t before;
  // Unblocked first, since a creator that already blocked SIGUSR1 would pass the block on by
  // inheritance and the check would prove nothing.
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &unblock, &before), 0);
  EXPECT_TRUE(run_and_look("watched", kRuntimeStackSize).sigusr1_blocked);
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 0) << "the creator's mask changed";
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(Spawn, GivesTheRequestedStack) {
  for (const std::size_t size : {kRuntimeStackSize, kWorkerStackSize}) {
    EXPECT_GE(run_and_look("stack", size).stack_size, size);
  }
}

TEST(Spawn, FailureIsTheSystemErrorText) {
  // A one-byte stack is below the pthread minimum, so setting the attribute fails with EINVAL, 22
  // on Linux, before a thread is created.
  auto spawned = spawn("tiny", 1, [] {});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "Invalid argument (os error 22)");
}

TEST(Spawn, HandleJoinsWhenItGoes) {
  std::atomic<bool> finished{false};
  {
    auto spawned = spawn("joined", kRuntimeStackSize, [&] { finished.store(true); });
    ASSERT_TRUE(spawned.has_value());
    Thread moved = std::move(*spawned);
    EXPECT_FALSE(spawned->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  // `moved` went at the brace and joined the thread there; `spawned` had handed over the join, so
  // there is no second one.
  EXPECT_TRUE(finished.load());
}

TEST(CurrentName, IsMainOnTheFirstThread) { EXPECT_EQ(current_name(), "main"); }

}  // namespace
}  // namespace korva::thread
