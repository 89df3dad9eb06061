// The analytics journal: appends through the recorder's write chain (one
// record built, admitted and appended per event) against a raw loop that
// appends and flushes the same lines; and a peek at the head of a 48 MiB
// queue against one of 64 KiB, which must cost the same since a peek reads
// from the cursor only.

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/services/diagnostic_event_journal.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/wait.h"

using namespace tolvan;
using services::DiagnosticEventJournal;
using services::TrialOfferAnalytics;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

async::Task<> recordMany(int n) {
  const std::string name = "bench_event";
  for (int i = 0; i < n; ++i) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    props["n"] = i;
    props["screen"] = "home";
    co_await TrialOfferAnalytics::recordAnywhere(name, std::move(props));
  }
}

void fill(const DiagnosticEventJournal& journal, const std::string& queue, std::int64_t bytes) {
  const std::string line =
      nlohmann::ordered_json{{"event_id", "00000000-0000-4000-8000-000000000000"},
                             {"name", "ui_interaction"},
                             {"ts", 1},
                             {"props", {{"pad", std::string(900, 'x')}}}}
          .dump();
  std::FILE* f = std::fopen(
      (journal.folder() + "/" + QString::fromStdString(queue) + ".jsonl").toLocal8Bit().constData(),
      "w");
  for (std::int64_t written = 0; written < bytes; written += std::int64_t(line.size()) + 1)
    std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

double peekSeconds(const DiagnosticEventJournal& journal, const std::string& queue) {
  double best = 1e300;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto events = journal.peek(queue, 50);
    best = std::min(best, seconds(start));
    if (events.size() != 50) std::abort();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const int n = argc > 1 ? std::stoi(argv[1]) : 20'000;

  TrialOfferAnalytics::journalFolder = dir.filePath("chain");
  TrialOfferAnalytics::deliveryCoalesce = std::chrono::hours(1);  // measure the writes alone
  auto start = std::chrono::steady_clock::now();
  async::waitFor(recordMany(n));
  async::waitFor(TrialOfferAnalytics::settle());
  const double chain = seconds(start);

  DiagnosticEventJournal::openAt(dir.filePath("raw"));
  const auto sample = DiagnosticEventJournal::openAt(dir.filePath("chain")).peek("anonymous", 1);
  const std::string text = sample.empty() ? std::string("{}") : sample.front().line;
  start = std::chrono::steady_clock::now();
  std::FILE* raw = std::fopen(dir.filePath("raw/raw.jsonl").toLocal8Bit().constData(), "a");
  for (int i = 0; i < n; ++i) {
    std::fputs(text.c_str(), raw);
    std::fputc('\n', raw);
    std::fflush(raw);
  }
  std::fclose(raw);
  const double plain = seconds(start);
  std::printf("journal append: write chain %.0f/s, raw append+flush %.0f/s, ratio %.2f\n",
              n / chain, n / plain, chain / plain);

  const auto queues = DiagnosticEventJournal::openAt(dir.filePath("peek"));
  fill(queues, "big", 48LL * 1024 * 1024);
  fill(queues, "small", 64 * 1024);
  const double big = peekSeconds(queues, "big");
  const double small = peekSeconds(queues, "small");
  std::printf("journal peek of 50: 48 MiB queue %.1f us, 64 KiB queue %.1f us, ratio %.2f\n",
              big * 1e6, small * 1e6, big / small);
  return 0;
}
