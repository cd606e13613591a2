// The work history over a simulated year of continuous running, one look a
// minute (525,600 looks): the cost of recording one look, the history
// file's size at the end of the year (goal: at most 1 MiB) and the time the
// history command takes for the year (goal: at most 5 ms). Our own file is
// measured against the same history kept in SQLite (WAL mode, synchronous
// NORMAL, one transaction per look), the embedded store we compared it with;
// the ratios are ours over SQLite's.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "history/journal.hpp"
#include "history/ledger.hpp"
#include "history/tally.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm::history;
using zelm::testing::die;

namespace {

// Thursday 1 January 2026, 00:00:01 UTC.
constexpr std::int64_t year_start = 1767225601000;
// The loop bound in record_year, and, multiplied by minute_ms, the offset of the instant both
// stores are queried at.
constexpr std::int64_t looks = 365 * 24 * 60;

// One look a minute: working 7 minutes in 10 with a job each, ready otherwise, and held by the limits
// for eight hours every night (no reading then).
Look look_at(std::int64_t i, std::int64_t& jobs) {
  // Each look is one minute after the one before: wall time counts from year_start and steady time
  // from zero. A look starts ready, with no reading, no restarts and watch 1, and the cases below
  // overwrite only activity and reading.
  Look look{.wall_ms = year_start + i * minute_ms,
            .steady_ms = i * minute_ms,
            .activity = Activity::ready,
            .reading = std::nullopt,
            .restarts = 0,
            .watch = 1};
  // The first 480 minutes of every 1,440 are held. Because year_start falls one second after
  // midnight, that is 00:00 to 08:00 of each simulated day. A held look returns with no reading
  // and does not advance `jobs`; for example, i = 479 is held and i = 480 goes on.
  if (i % (24 * 60) < 8 * 60) {
    look.activity = Activity::held;
    return look;
  }
  // 1,440 is a multiple of 10, so every day repeats the same pattern of 7 working minutes in 10;
  // for example, i = 480 gives 480 % 10 = 0, which is working.
  look.activity = i % 10 < 7 ? Activity::working : Activity::ready;
  // `jobs` belongs to the caller and lives for the whole year, so the readings below keep growing
  // across days and never reset.
  if (look.activity == Activity::working) ++jobs;
  // The reading is built from the running job count as 500 + 25·jobs, jobs and jobs·120. After 3
  // jobs that is 575, 3 and 360, and a ready look repeats the figures of the last working one.
  look.reading =
      Reading{500 + 25 * jobs, static_cast<std::uint64_t>(jobs), static_cast<std::uint64_t>(jobs) * 120};
  return look;
}

// The figures one store yields. `earned` is the year's sum of earned_units, which main compares
// across the two stores.
struct Result {
  double mean_us = 0;
  double median_us = 0;
  std::uint64_t bytes = 0;
  // For the own file this equals `bytes`, because it has no side files.
  std::uint64_t bytes_with_log = 0;  // SQLite's write-ahead log and index beside the file
  double query_ms = 0;
  std::uint64_t earned = 0;
};

// The median of 51 runs, so that a single slow run on a busy machine moves the figure little.
double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < 51; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return zelm::testing::median(times);
}

// A missing file counts as 0 bytes instead of throwing, which matters for SQLite side files that
// may not exist.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::uint64_t earned_in(const std::vector<Bucket>& buckets) {
  std::uint64_t n = 0;
  for (const Bucket& b : buckets) n += b.totals.earned_units;
  return n;
}

// Records every look of the year with `record` (given the look, its number and the change it makes),
// timing each; the result's per-look figures.
Result record_year(const Calendar& calendar,
                   const std::function<void(const Look&, std::int64_t, const Change&)>& record) {
  // A fresh Tally for each store, fed the same generated looks, so both stores receive the same
  // sequence of changes.
  Tally tally;
  std::vector<double> times;
  times.reserve(looks);
  std::int64_t jobs = 0;
  for (std::int64_t i = 0; i < looks; ++i) {
    const Look look = look_at(i, jobs);
    // The timing covers the tally and the store's recording. Building the look happens before t0
    // and is left out.
    const auto t0 = std::chrono::steady_clock::now();
    const Change change = tally.take(look, calendar);
    record(look, i, change);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Result r;
  double total = 0;
  for (const double t : times) total += t;
  // Both the mean and the median are kept: the mean includes the rare slow looks, such as SQLite's
  // hourly roll-up, that the median hides.
  r.mean_us = total / static_cast<double>(times.size());
  r.median_us = zelm::testing::median(times);
  return r;
}

// Our own file: what the recorder does at every look.
Result own_file(const fs::path& folder) {
  const Calendar calendar = system_calendar();
  auto opened = Journal::open(folder / file_name);
  if (!opened) die(opened.error());
  Journal journal = std::move(opened->journal);
  Ledger ledger(calendar);
  Baseline baseline;
  Result r = record_year(calendar, [&](const Look& look, std::int64_t, const Change& change) {
    // At every look the change is applied to the ledger, which is then rolled up to the look's
    // wall time. plan_write decides whether there is anything to store this time; when it returns
    // nothing, the look writes nothing.
    for (const Entry& e : change.entries) ledger.apply(e);
    ledger.roll_up(look.wall_ms);
    if (change.baseline) baseline = *change.baseline;
    if (const auto write = plan_write(journal, change, ledger, baseline)) {
      if (auto stored = journal.store(*write); !stored) die(stored.error());
    }
  });
  r.bytes = r.bytes_with_log = size_of(folder / file_name);
  // One minute after the last look, which was at i = looks − 1.
  const std::int64_t now = year_start + looks * minute_ms;
  // The timing covers the query together with its JSON rendering and dump, and the result is
  // thrown away.
  r.query_ms = median_ms([&] { (void)to_json(Range::year, ledger.query(Range::year, now)).dump(); });
  r.earned = earned_in(ledger.query(Range::year, now));
  // What a restart reads back must be the same history.
  auto again = Journal::open(folder / file_name);
  if (!again || again->contents.torn) die("the history file does not read back");
  Ledger reread(calendar);
  for (const Entry& e : again->contents.entries) reread.apply(e);
  reread.roll_up(now);
  if (earned_in(reread.query(Range::year, now)) != r.earned) die("the history file reads back differently");
  return r;
}

// The same history in SQLite.
class Sqlite {
 public:
  // WAL mode and synchronous NORMAL are set before any table exists. Buckets are keyed by level
  // and start and have 12 columns, with no rowid.
  explicit Sqlite(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("cannot open the SQLite file");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(
        "CREATE TABLE bucket(level INTEGER, start INTEGER, earned INTEGER, jobs INTEGER, tokens INTEGER, "
        "working INTEGER, ready INTEGER, paused INTEGER, held INTEGER, stopped INTEGER, error INTEGER, "
        "restarts INTEGER, PRIMARY KEY(level, start)) WITHOUT ROWID");
    exec("CREATE TABLE baseline(id INTEGER PRIMARY KEY, earned INTEGER, jobs INTEGER, tokens INTEGER)");
    // An upsert: a new key inserts its row, while an existing key adds every counter to the stored
    // one. Adding the same entry twice therefore doubles its totals, and the roll-up relies on
    // this to merge many rows into one.
    add_ = prepare(
        "INSERT INTO bucket VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(level, start) DO "
        "UPDATE SET "
        "earned=earned+?3, jobs=jobs+?4, tokens=tokens+?5, working=working+?6, ready=ready+?7, "
        "paused=paused+?8, "
        "held=held+?9, stopped=stopped+?10, error=error+?11, restarts=restarts+?12");
    // The baseline is a single row, id 0, replaced each time.
    baseline_ = prepare("INSERT OR REPLACE INTO baseline VALUES(0, ?1, ?2, ?3)");
    // older_ and drop_ use the same predicate, so each roll-up deletes exactly the rows it has
    // just copied up within the same transaction.
    older_ = prepare(
        "SELECT level, start, earned, jobs, tokens, working, ready, paused, held, stopped, error, "
        "restarts FROM bucket WHERE level = ?1 AND start < ?2");
    drop_ = prepare("DELETE FROM bucket WHERE level = ?1 AND start < ?2");
    // Filters on start alone, so it returns rows of every level.
    since_ = prepare(
        "SELECT level, start, earned, jobs, tokens, working, ready, paused, held, stopped, error, "
        "restarts FROM bucket WHERE start >= ?1");
  }
  ~Sqlite() {
    // Statements are finalised before the connection is closed.
    for (sqlite3_stmt* s : {add_, baseline_, older_, drop_, since_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }

  void add(const Entry& e) {
    sqlite3_bind_int(add_, 1, static_cast<int>(e.level));
    sqlite3_bind_int64(add_, 2, e.start_ms);
    // The order matches the table's columns 3 to 12 by position: earned, jobs, tokens, the six ms
    // slots in the order working to error, then restarts.
    const std::uint64_t fields[] = {e.totals.earned_units, e.totals.jobs,    e.totals.tokens, e.totals.ms[0],
                                    e.totals.ms[1],        e.totals.ms[2],   e.totals.ms[3],  e.totals.ms[4],
                                    e.totals.ms[5],        e.totals.restarts};
    for (int i = 0; i < 10; ++i) sqlite3_bind_int64(add_, 3 + i, static_cast<sqlite3_int64>(fields[i]));
    step(add_);
  }

  void set_baseline(const Baseline& b) {
    // Any part of the baseline that is absent is stored as 0.
    sqlite3_bind_int64(baseline_, 1, b.earned_units.value_or(0));
    sqlite3_bind_int64(baseline_, 2, static_cast<sqlite3_int64>(b.jobs.value_or(0)));
    sqlite3_bind_int64(baseline_, 3, static_cast<sqlite3_int64>(b.tokens.value_or(0)));
    step(baseline_);
  }

  // Rows of a level older than an instant, and their removal: the roll-up.
  std::vector<Entry> older(Level level, std::int64_t before) { return rows(older_, level, before); }
  void drop(Level level, std::int64_t before) {
    sqlite3_bind_int(drop_, 1, static_cast<int>(level));
    sqlite3_bind_int64(drop_, 2, before);
    step(drop_);
  }
  std::vector<Entry> since(std::int64_t from) {
    sqlite3_bind_int64(since_, 1, from);
    return read(since_);
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    return s;
  }
  // Anything but SQLITE_DONE ends the run. The reset lets the same prepared statement be bound and
  // run again at the next look.
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  std::vector<Entry> rows(sqlite3_stmt* s, Level level, std::int64_t before) {
    sqlite3_bind_int(s, 1, static_cast<int>(level));
    sqlite3_bind_int64(s, 2, before);
    return read(s);
  }
  std::vector<Entry> read(sqlite3_stmt* s) {
    std::vector<Entry> out;
    // Columns are read by position, in the order of the SELECT lists of older_ and since_.
    while (sqlite3_step(s) == SQLITE_ROW) {
      Entry e{static_cast<Level>(sqlite3_column_int(s, 0)), sqlite3_column_int64(s, 1), {}};
      e.totals.earned_units = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
      e.totals.jobs = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
      e.totals.tokens = static_cast<std::uint64_t>(sqlite3_column_int64(s, 4));
      for (int i = 0; i < 6; ++i) e.totals.ms[i] = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5 + i));
      e.totals.restarts = static_cast<std::uint64_t>(sqlite3_column_int64(s, 11));
      out.push_back(e);
    }
    sqlite3_reset(s);
    return out;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *add_ = nullptr, *baseline_ = nullptr, *older_ = nullptr, *drop_ = nullptr, *since_ = nullptr;
};

Result sqlite_file(const fs::path& folder) {
  const Calendar calendar = system_calendar();
  const fs::path file = folder / "history.sqlite";
  Sqlite db(file);
  Result r = record_year(calendar, [&](const Look& look, std::int64_t i, const Change& change) {
    // One transaction per look, as in the setup the file describes.
    db.exec("BEGIN");
    for (const Entry& e : change.entries) db.add(e);
    if (change.baseline) db.set_baseline(*change.baseline);
    // The same roll-up as the ledger's, once an hour.
    const auto roll = [&](Level from, std::int64_t before, Level to, const auto& start_of) {
      for (Entry e : db.older(from, before)) {
        e.level = to;
        e.start_ms = start_of(e.start_ms);
        db.add(e);
      }
      db.drop(from, before);
    };
    // When i % 60 == 0, which is once an hour: minute rows older than minutes_kept_ms become hour
    // rows, then hour rows older than hours_kept_ms become day rows.
    if (i % 60 == 0) {
      roll(Level::minute, look.wall_ms - minutes_kept_ms, Level::hour, calendar.hour_start);
      roll(Level::hour, look.wall_ms - hours_kept_ms, Level::day, calendar.day_start);
    }
    db.exec("COMMIT");
  });
  r.bytes = size_of(file);
  // The WAL and shared-memory files are measured while the database is still open, so their
  // current sizes count.
  r.bytes_with_log =
      r.bytes + size_of(folder / "history.sqlite-wal") + size_of(folder / "history.sqlite-shm");
  const std::int64_t now = year_start + looks * minute_ms;
  // Rebuilds a ledger from every row of the last 366 days. The year query for SQLite therefore
  // times the SQL read and the rebuild as well as the query.
  const auto year = [&] {
    Ledger ledger(calendar);
    for (const Entry& e : db.since(now - 366 * day_ms)) ledger.apply(e);
    return ledger.query(Range::year, now);
  };
  r.query_ms = median_ms([&] { (void)to_json(Range::year, year()).dump(); });
  r.earned = earned_in(year());
  return r;
}

void print(const char* name, const Result& r) {
  std::printf(
      "%-8s per look %.2f us mean, %.2f us median; file %.1f KiB (%.1f KiB with its log); year query %.3f "
      "ms\n",
      name, r.mean_us, r.median_us, static_cast<double>(r.bytes) / 1024,
      static_cast<double>(r.bytes_with_log) / 1024, r.query_ms);
}

}  // namespace

int main() {
  const zelm::testing::TempDir scratch("zelm-history-bench");
  // The stores run one after the other, each in its own subfolder of the same scratch directory.
  const Result own = own_file(scratch.folder("own"));
  const Result lite = sqlite_file(scratch.folder("sqlite"));
  // Both stores fed the same looks must report the same year's earnings; otherwise the comparison
  // is void.
  if (own.earned != lite.earned) die("the two stores disagree on the year's earnings");
  std::printf("a simulated year: %lld looks, %llu units earned\n", static_cast<long long>(looks),
              static_cast<unsigned long long>(own.earned));
  print("own file", own);
  print("SQLite", lite);
  std::printf("own / SQLite: per look %.2f, size %.2f (with its log %.2f), year query %.2f\n",
              own.mean_us / lite.mean_us, static_cast<double>(own.bytes) / static_cast<double>(lite.bytes),
              static_cast<double>(own.bytes_with_log) / static_cast<double>(lite.bytes_with_log),
              own.query_ms / lite.query_ms);
  // 1 << 20 is 1,048,576 bytes, which is 1 MiB.
  std::printf("goals: file <= 1024 KiB: %s; year query <= 5 ms: %s\n",
              own.bytes <= 1 << 20 ? "met" : "MISSED", own.query_ms <= 5 ? "met" : "MISSED");
}
