/*
 * Runs QtKeychain jobs as awaitable tasks with a time limit. Each step builds one job and hands it
 * to run, which ties the job's finished signal to a completer and awaits that under a timeout. The
 * outcome comes back as a JobResult, and the calling method decides which errors matter. A timeout
 * surfaces as SecureStoreError, the type that fail throws too, so callers have one exception to
 * handle.
 */
#include "platform/sys/keychain_secure_store.h"

#include <qt6keychain/keychain.h>

#include "platform/async/completer.h"
#include "platform/async/timeout.h"

namespace tolvan::sys {

namespace {

struct JobResult {
  QKeychain::Error error = QKeychain::NoError;
  QString errorText;
  QString text;
};

// Starts the job and waits for its end; the job deletes itself afterwards,
// also when the wait gave up first.
async::Task<JobResult> run(QKeychain::Job* job, std::chrono::milliseconds limit) {
  auto done = async::Completer<JobResult>::create();
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  // The lambda shares ownership of the completer, so a job that finishes after the timeout still
  // completes a live object. Error and text are copied out here because the job deletes itself
  // after this signal.
  QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* j) {
    JobResult r{j->error(), j->errorString(), {}};
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) r.text = read->textData();
    done->complete(std::move(r));
  });
  job->start();
  // The completer is passed as a parameter because the coroutine frame keeps parameters. A capture
  // would live in the temporary lambda object, which is gone after this statement while the task
  // still needs it.
  auto waiting = [](std::shared_ptr<async::Completer<JobResult>> d) -> async::Task<JobResult> { co_return co_await *d; }(done);
  try {
    co_return co_await async::timeout(std::move(waiting), limit);
  } catch (const async::TimeoutError&) {
    throw SecureStoreError("the keychain did not answer in time");
  }
}

[[noreturn]] void fail(const char* what, const JobResult& r) {
  throw SecureStoreError(std::string(what) + ": " + r.errorText.toStdString());
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service, std::chrono::milliseconds limit)
    : service_(std::move(service)), limit_(limit) {}

async::Task<std::optional<QString>> KeychainSecureStore::read(const QString& key) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(key);
  const JobResult r = co_await run(job, limit_);
  // A missing entry is an ordinary answer, and it lets FallbackSecureStore::read go on to the
  // file. Other errors throw and end the read there.
  if (r.error == QKeychain::EntryNotFound) co_return std::nullopt;
  if (r.error != QKeychain::NoError) fail("keychain read failed", r);
  co_return r.text;
}

async::Task<void> KeychainSecureStore::write(const QString& key, const QString& value) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setKey(key);
  job->setTextData(value);
  const JobResult r = co_await run(job, limit_);
  if (r.error != QKeychain::NoError) fail("keychain write failed", r);
}

async::Task<void> KeychainSecureStore::remove(const QString& key) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(key);
  const JobResult r = co_await run(job, limit_);
  // Deleting a missing key succeeds, so FallbackSecureStore::remove gets past this step for a key
  // that only the file holds.
  if (r.error != QKeychain::NoError && r.error != QKeychain::EntryNotFound) fail("keychain delete failed", r);
}

// The limit applies to each of the three jobs in turn: with 2 seconds, the whole probe can take
// about 6.
async::Task<bool> KeychainSecureStore::answers(std::chrono::milliseconds limit) {
  // A service that reads but cannot keep a value (no default collection, a
  // keyring that stays locked) does not count: the probe writes, reads back
  // and deletes a value of its own.
  const QString key = QStringLiteral("tolvan_keychain_probe");
  const QString value = QStringLiteral("probe");
  try {
    auto* write = new QKeychain::WritePasswordJob(service_);
    write->setKey(key);
    write->setTextData(value);
    if (const bool met = (co_await run(write, limit)).error != QKeychain::NoError; met)
      co_return false;
    auto* read = new QKeychain::ReadPasswordJob(service_);
    read->setKey(key);
    const JobResult back = co_await run(read, limit);
    auto* remove = new QKeychain::DeletePasswordJob(service_);
    remove->setKey(key);
    // The probe value is deleted before the verdict is given, even when the read failed. An error
    // from the delete is ignored, but a timeout throws and turns the answer to false.
    co_await run(remove, limit);
    co_return back.error == QKeychain::NoError && back.text == value;
  } catch (const SecureStoreError&) {
    co_return false;
  }
}

}  // namespace tolvan::sys
