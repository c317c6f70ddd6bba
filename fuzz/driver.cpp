// Entry point of the fuzz target.
//   graph_read_fuzz FILE...                      runs each file once (AFL++ passes @@ here;
//                                                also the way to replay a finding)
//   graph_read_fuzz --mutate SECONDS SEED DIR    our own seeded mutation loop over the .json
//                                                files of DIR, for machines without AFL++
// Under the sanitizers a fault aborts the process; the mutation loop first writes the input
// that caused it to "crash-input" in the working directory.
#include <sanitizer/common_interface_defs.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Declared by hand because the harness and the target share no header; the definition is in
// graph_read_fuzz.cpp and is joined at link time, so the two signatures must stay the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Binary mode keeps each byte as stored. A path that cannot be opened gives an empty string
// instead of an error, so the target then sees an input of length zero.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result is dropped because the target returns 0 on every path and reports a broken rule by
// aborting.
void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Input under test, for save_current to reach without arguments. It is set while mutate_loop runs
// and points at that function's local string, so it must be null again before the string dies.
const std::string* g_current = nullptr;

// Runs as the sanitizers' death callback and on SIGABRT (the target's own checks), so it
// keeps to calls that are safe in a signal handler.
void save_current() {
  // Null means that no mutation loop is active and there is nothing to save.
  if (g_current == nullptr) return;
  // O_TRUNC matters when an earlier, longer crash-input exists: without it the old tail would
  // follow the new bytes.
  const int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from `done` until all are out; an
  // error or a zero result ends it with a partial file.
  while (done < g_current->size()) {
    const ssize_t n = ::write(fd, g_current->data() + done, g_current->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The size less one leaves out the terminating NUL.
  constexpr char kNote[] = "graph_read_fuzz: input written to crash-input\n";
  [[maybe_unused]] const ssize_t n = ::write(2, kNote, sizeof kNote - 1);
}

// Restores the default action before raising again; otherwise the second SIGABRT would enter this
// handler once more instead of ending the process with the abort status.
void on_abort(int signal) {
  save_current();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Pieces that steer mutations towards the reader's interesting states: structure, escapes,
// surrogates, number edges, declared keys, a byte-order mark, a control character.
constexpr std::string_view kTokens[] = {"[",
                                        "]",
                                        "{",
                                        "}",
                                        ",",
                                        ":",
                                        "\"",
                                        "\\",
                                        "\\u",
                                        "\\uD800",
                                        "\\uDC00",
                                        "\\uD800\\uDC00",
                                        "null",
                                        "true",
                                        "fals",
                                        "-",
                                        "0",
                                        "-0",
                                        "1.5",
                                        "1e999",
                                        "1e-999",
                                        "18446744073709551616",
                                        "-9223372036854775809",
                                        "\"nodes\"",
                                        "\"args\"",
                                        "\"factor\"",
                                        "\"name\"",
                                        "\"function\"",
                                        "\"network_config\"",
                                        "\"buffer_depth\"",
                                        "\"index_function\"",
                                        "\"initializations\"",
                                        "\"post_nodes\"",
                                        "\"type\"",
                                        "\"predecessor\"",
                                        " ",
                                        "\n",
                                        "\xef\xbb\xbf",
                                        "\x01",
                                        "\xff",
                                        "[[[[[[[[[[[[[[[[",
                                        "]]]]]]]]]]]]]]]]"};

// Picks a text from the pool, applies one to six random edits and runs the result, until the time
// is up. A seed repeats the same sequence of inputs only when the directory lists its files in the
// same order, which directory_iterator does not promise.
int mutate_loop(double seconds, std::uint64_t seed, const std::filesystem::path& dir) {
  std::vector<std::string> pool;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") pool.push_back(read_file(entry.path()));
  }
  // An empty pool has to stop here, because `below(0)` is 0 and `pool[0]` would then read past the
  // vector.
  if (pool.empty()) {
    std::fprintf(stderr, "graph_read_fuzz: no .json seeds in %s\n", dir.c_str());
    return 2;
  }
  // Boundary inside the pool: entries below `seeds` are the files as read and are never
  // overwritten, those from `seeds` on are kept mutants.
  const std::size_t seeds = pool.size();
  __sanitizer_set_death_callback(save_current);
  std::signal(SIGABRT, on_abort);
  std::mt19937_64 rng(seed);
  // A number in [0, n), or 0 when n is 0. Code that indexes with the result must therefore check
  // for an empty string itself, as cases 0 and 1 do.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  std::string input;
  // The string lives outside the loop, so this one assignment covers all runs: the pointer stays
  // valid while the contents change.
  g_current = &input;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 64 runs, so the loop may pass the deadline by up to one batch.
    for (int batch = 0; batch < 64; ++batch) {
      input = pool[below(pool.size())];
      const std::size_t ops = 1 + below(6);
      for (std::size_t k = 0; k < ops; ++k) {
        // The range includes the end of the string, so pieces can also be appended. A larger
        // position would make insert, erase and substr throw std::out_of_range.
        const std::size_t at = below(input.size() + 1);
        switch (below(7)) {
          case 0:
            // Flips a single bit. With bit 5 the mask is 0x20, which turns '[' (0x5B) into '{'
            // (0x7B).
            if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
            break;
          case 1:
            if (!input.empty()) input[below(input.size())] = static_cast<char>(rng());
            break;
          // Two of the seven cases insert a token, so this edit is twice as likely as each of the
          // others.
          case 2:
          case 3:
            input.insert(at, kTokens[below(std::size(kTokens))]);
            break;
          case 4:
            // erase stops at the end of the string, so a count that is too large is harmless and
            // `at == size` removes nothing.
            input.erase(at, 1 + below(16));
            break;
          case 5:
            if (at < input.size())
              input.insert(below(input.size()), input.substr(at, 1 + below(64)));
            break;
          case 6: {
            // The reference stays valid because the pool changes only after all edits of this
            // input are done.
            const std::string& other = pool[below(pool.size())];
            const std::size_t from = below(other.size());
            // Inserts up to 128 bytes of another pool text at `at` and keeps the input's own tail
            // behind them.
            input = input.substr(0, at) + other.substr(from, 1 + below(128)) +
                    (at < input.size() ? input.substr(at) : std::string());
            break;
          }
        }
      }
      run(input);
      ++runs;
      // Without coverage feedback, keeping a few mutants lets mutations stack up.
      if (below(16) == 0) {
        // At most 4096 mutants are kept. With 3 seeds the pool grows to 4099 entries, after which
        // a random slot from 3 to 4098 is replaced.
        if (pool.size() < seeds + 4096) {
          pool.push_back(input);
        } else {
          pool[seeds + below(4096)] = input;
        }
      }
    }
  }
  // `input` is about to go out of scope while the death callback stays installed, so a sanitizer
  // report at exit must not find the old pointer.
  g_current = nullptr;
  std::printf("graph_read_fuzz: %llu inputs from %zu seeds in %.0f s, no fault\n",
              static_cast<unsigned long long>(runs), seeds, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--mutate") {
    return mutate_loop(std::atof(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4]);
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE... | --mutate SECONDS SEED DIR\n", argv[0]);
    return 2;
  }
  // A fault ends the process, so files after the failing one are not run.
  for (int i = 1; i < argc; ++i) run(read_file(argv[i]));
  return 0;
}
