#include "torture/alloc_sweep.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ai/ai_runtime.h"
#include "engine/database.h"
#include "torture/alloc_fault.h"
#include "torture/alloc_workload.h"
#include "torture/torture_util.h"
#include "util/io_fault.h"
#include "util/log.h"

namespace nimbrook::torture {
namespace {

// What the log said while a run was open: the lines that tell of a thread
// of the database that ended. The sink keeps its own bookkeeping out of the
// allocation count.
class ThreadEndWatch {
 public:
  ThreadEndWatch() {
    util::set_log_sink([this](util::LogLevel level, std::string_view line) {
      AllocExempt exempt;
      if (level != util::LogLevel::Error) return;
      if (line.find("ended by an") == std::string_view::npos &&
          line.find("its thread ended") == std::string_view::npos) {
        return;
      }
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~ThreadEndWatch() { util::set_log_sink({}); }
  ThreadEndWatch(const ThreadEndWatch&) = delete;
  ThreadEndWatch& operator=(const ThreadEndWatch&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string mode_name(const AllocSweepOptions& o) {
  std::string mode = o.group_commit ? "caller-thread writes" : "shard-thread writes";
  if (o.ai_runtime) mode += ", AI runtime";
  return mode + (o.lasting ? ", lasting faults" : ", passing faults");
}

// What one run found.
struct PointOutcome {
  std::uint64_t counted = 0;   // allocations counted by the workload
  std::uint64_t injected = 0;  // allocations failed
  std::vector<std::string> violations;
};

// The run's record stream, from the child that runs it to the sweep: a
// type byte, a length and that many bytes, per record.
void send_record(int fd, char type, std::string_view bytes) {
  const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  std::string record(1, type);
  record.append(reinterpret_cast<const char*>(&length), sizeof length);
  record.append(bytes);
  for (std::string_view rest = record; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string stack_text() {
  std::string text;
  for (const std::string& frame : first_failure_stack()) text += "\n    " + frame;
  return text;
}

int g_record_fd = -1;       // the child's end of the record stream
bool g_backtraces = false;  // the child's AllocSweepOptions::backtraces
// The longest a run may take (a second when all is well).
constexpr unsigned kRunSeconds = 120;

// The child's last words when something ends the process, such as an
// exception leaving a destructor: the point is reported instead of lost.
[[noreturn]] void report_termination() {
  AllocExempt exempt;
  disarm_alloc_faults();
  send_record(
      g_record_fd, 'v',
      "the process ended in std::terminate" + (g_backtraces ? stack_text() : std::string()));
  ::_exit(3);
}

// The workload and its checks under `plan`, in this process; records go to
// `fd`.
void run_alloc_point_here(const AllocSweepOptions& options, const Config& config,
                          AllocFaultPlan plan, int fd) {
  const std::filesystem::path dir = std::filesystem::path(options.scratch) / "alloc-sweep";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  WorkloadSetup setup{(dir / "db").string(),
                      (dir / "export.ndjson").string(),
                      (dir / "import.ndjson").string(),
                      config,
                      plan.lasting,
                      {},
                      nullptr};
  if (options.ai_runtime) {
    ai::AiRuntimeOptions ai_options;
    ai_options.stats = std::make_shared<ai::SharedAiRuntimeStats>();
    setup.ai_events_seen = [stats = ai_options.stats] { return stats->snapshot().events_seen; };
    setup.start_ai_runtime = ai::ai_runtime_starter(std::move(ai_options));
  }
  std::vector<std::string> violations;
  {
    ThreadEndWatch watch;
    AllocWorkload workload(setup, violations);
    arm_alloc_faults(plan);
    workload.run();
    const std::uint64_t counted = counted_allocations();
    disarm_alloc_faults();
    send_record(fd, 'c', std::to_string(counted));
    send_record(fd, 'i', std::to_string(injected_alloc_failures()));
    workload.check_and_reopen();
    for (const std::string& line : watch.lines()) {
      violations.push_back("a thread of the database ended: " + line);
    }
  }
  const std::string stack = options.backtraces ? stack_text() : std::string();
  for (const std::string& v : violations) send_record(fd, 'v', v + stack);
  std::filesystem::remove_all(dir);
}

// One run in a child process, so that a run that ends the process is a
// violation of its own and the sweep goes on.
PointOutcome run_alloc_point(const AllocSweepOptions& options, const Config& config,
                             AllocFaultPlan plan) {
  PointOutcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.violations.push_back("no pipe for the run's child");
    return out;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_record_fd = fds[1];
    g_backtraces = options.backtraces;
    std::set_terminate(report_termination);
    // A run that hangs is ended by the alarm's signal, and reported.
    ::alarm(kRunSeconds);
    run_alloc_point_here(options, config, plan, fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    out.violations.push_back("no child for the run");
    return out;
  }
  std::string stream;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    stream.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (std::size_t at = 0; at + 5 <= stream.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, stream.data() + at + 1, sizeof length);
    const std::string bytes = stream.substr(at + 5, length);
    if (stream[at] == 'c') out.counted = std::stoull(bytes);
    if (stream[at] == 'i') out.injected = std::stoull(bytes);
    if (stream[at] == 'v') out.violations.push_back(bytes);
    at += 5 + length;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    out.violations.push_back("the run hung: it did not end within " + std::to_string(kRunSeconds) +
                             " s");
  } else if (WIFSIGNALED(status)) {
    out.violations.push_back("the process was killed by signal " +
                             std::to_string(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3) {
    out.violations.push_back("the process exited with status " +
                             std::to_string(WEXITSTATUS(status)));
  }
  return out;
}

}  // namespace

AllocSweepReport run_alloc_sweep(const AllocSweepOptions& options) {
  // The sweep's own allocations are never counted; only its calls into the
  // database are (AllocWorkload).
  AllocExempt exempt;
  // No power is cut: syncs need not reach the disk.
  struct NoDurableSyncs {
    NoDurableSyncs() : was(util::durable_syncs()) { util::set_durable_syncs(false); }
    ~NoDurableSyncs() { util::set_durable_syncs(was); }
    bool was;
  } no_durable_syncs;
  Config config = compacting_config(options.group_commit, 2048, 4);
  config.ai_runtime_enabled = options.ai_runtime;

  AllocSweepReport report;
  report.mode = mode_name(options);
  const PointOutcome counting = run_alloc_point(options, config, {});
  report.allocations = counting.counted;
  for (const std::string& v : counting.violations) {
    report.violations.push_back("without failures (" + report.mode + "): " + v);
  }
  std::uint64_t stride = std::max<std::uint64_t>(options.stride, 1);
  if (options.max_points != 0) {
    stride = std::max(stride, (report.allocations + options.max_points - 1) / options.max_points);
  }
  report.stride = stride;
  for (std::uint64_t k = std::max<std::uint64_t>(options.first, 1); k <= report.allocations;
       k += stride) {
    ++report.points;
    const PointOutcome point =
        run_alloc_point(options, config, {.fail_at = k, .lasting = options.lasting});
    if (point.injected > 0) ++report.injected;
    for (const std::string& v : point.violations) {
      report.violations.push_back("#" + std::to_string(k) + " (" + report.mode + "): " + v);
    }
  }
  return report;
}

}  // namespace nimbrook::torture
