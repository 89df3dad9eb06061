/*
 * Fetches the signed release manifest and the release file it describes, trying one place after
 * another until the bytes check out. UpdateDownloader picks places, decides what to keep and turns
 * errors into UpdateFailure; UpdateTransport does the HTTP work and writes the ".part" file. While
 * a body arrives, the transport hands each written chunk to a StreamingSha256, whose thread hashes
 * it, so the digest is nearly ready when the transfer ends. A file gets its final name only after
 * its length and digest match. A prune and a download share the updates folder, and a download
 * waits for a running prune first.
 */
#include "app/services/update/update_download.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/services/api_deployment.h"
#include "app/services/update_check.h"
#include "platform/async/completer.h"
#include "platform/sys/private_file.h"

namespace tolvan::services {

namespace {

// Cookies are what each request sets, never what an answer left.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

// The transfer time-out aborts a request whose data stops flowing; the wait for the first headers
// has its own timer in armConnectTimer. The redirect policy refuses to go from https to http.
QNetworkRequest requestFor(const QUrl& location) {
  QNetworkRequest request(location);
  request.setRawHeader("Cache-Control", "no-cache");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(UpdateTransport::kReceiveTimeout.count()));
  return request;
}

// A reply without an HTTP status gives 0, which the callers' range checks reject like any other
// bad status.
int statusOf(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// Aborts a reply that has not answered within the connect and send time-outs.
void armConnectTimer(QNetworkReply* reply) {
  // The timer is a child of the reply and goes away with it. Arriving headers stop it, so a long
  // body is not cut off by this limit.
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, [reply] {
    if (reply->isRunning()) reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, &QTimer::stop);
  timer->start(UpdateTransport::kConnectTimeout + UpdateTransport::kSendTimeout);
}

// OpenSSL's SHA-256, which uses the processor's hashing instructions where it has them.
class Sha256 {
 public:
  // ok_ is sticky: after one failed OpenSSL call further input is ignored and hex() gives nullopt,
  // so a partial digest can't pass for a real one.
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* data, qint64 n) {
    if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_, data, static_cast<size_t>(n)) == 1;
  }
  // Finalizes the context, so it is called once, after the last add(). The 32 digest bytes become
  // 64 lowercase hex digits, and the downloader's comparison with the manifest's text is
  // case-sensitive.
  std::optional<QString> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &size) != 1) return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size)).toHex());
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// Reads in pieces of 1 MiB, so memory use does not grow with the file. A read error gives nullopt,
// while an empty file has a regular digest.
std::optional<QString> hashFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  Sha256 hash;
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(chunk.data(), chunk.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.add(chunk.constData(), n);
  }
  return hash.hex();
}

// Empties the folder but keeps the folder itself. Entries that can't be removed are passed over.
void removeChildren(const QString& folder) {
  QDir dir(folder);
  if (!dir.exists()) return;
  const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& entry : entries) {
    // isDir() follows symbolic links, so the second test is needed: a link to a folder is removed
    // as a link and its target's contents stay.
    if (entry.isDir() && !entry.isSymLink())
      QDir(entry.absoluteFilePath()).removeRecursively();
    else
      QFile::remove(entry.absoluteFilePath());
  }
}

// -1 marks a missing file, which keeps it apart from an empty one with length 0.
qint64 lengthOf(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.size() : -1;
}

}  // namespace

struct StreamingSha256::Shared {
  // Guards queue, queued, closed and aborted. path, prefix and maxQueued are set before the thread
  // starts and only read afterwards, so they need no lock.
  std::mutex mutex;
  std::condition_variable wake;
  // Each chunk's length and bytes; null bytes are read back from the file.
  std::deque<std::pair<qint64, QByteArray>> queue;
  // Counts only bytes held in memory; a chunk left to be read back from the file adds nothing.
  qint64 queued = 0;
  qint64 maxQueued = 0;
  // closed lets the worker finish what is queued and then deliver the digest; aborted makes it
  // drop the rest and deliver nullopt.
  bool closed = false;
  bool aborted = false;
  QString path;
  qint64 prefix = 0;
  QPromise<std::optional<QString>> promise;
  QFuture<std::optional<QString>> future;
  std::thread worker;

  void run() {
    Sha256 hash;
    int fd = -1;
    // The file offset up to which bytes are hashed. It moves on for chunks from memory too, so
    // that a later read-back starts at the right byte.
    qint64 position = 0;
    QByteArray buffer;
    bool ok = true;
    // Hashes the file's next `n` bytes from the disk.
    const auto readBack = [&](qint64 n) {
      if (fd < 0) fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      if (buffer.isEmpty()) buffer.resize(1 << 20);
      while (n > 0) {
        {
          const std::lock_guard lock(mutex);
          // Checked before each piece of at most 1 MiB, so the destructor's join does not wait for
          // a long read-back to end.
          if (aborted) return false;
        }
        const ssize_t got = ::pread(fd, buffer.data(), static_cast<size_t>(std::min<qint64>(n, buffer.size())),
                                    static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ends before the promised bytes. That fails the digest instead of
        // hashing less than was asked for.
        if (got <= 0) return false;
        hash.add(buffer.constData(), got);
        position += got;
        n -= got;
      }
      return true;
    };
    // On a resumed download the bytes from earlier attempts come first, because SHA-256 needs its
    // input in file order.
    if (prefix > 0) ok = readBack(prefix);
    for (;;) {
      std::pair<qint64, QByteArray> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return aborted || closed || !queue.empty(); });
        // Without an abort, an empty queue here means closed is set, so everything added before
        // result() has been hashed.
        if (aborted || queue.empty()) break;
        next = std::move(queue.front());
        queue.pop_front();
        // A read-back entry holds a null array of size 0, so this matches what add() counted.
        queued -= next.second.size();
      }
      // After a failure the worker keeps emptying the queue, which frees the memory, until it is
      // closed or aborted.
      if (!ok) continue;
      if (next.second.isNull()) {
        ok = readBack(next.first);
      } else {
        hash.add(next.second.constData(), next.first);
        position += next.first;
      }
    }
    if (fd >= 0) ::close(fd);
    bool aborting;
    {
      const std::lock_guard lock(mutex);
      aborting = aborted;
    }
    // A result is set on every way out of the loop, so a caller that awaits the future is not left
    // hanging after a failure or an abort.
    promise.addResult(ok && !aborting ? hash.hex() : std::nullopt);
    promise.finish();
  }
};

StreamingSha256::StreamingSha256(qint64 maxQueued) : shared_(std::make_shared<Shared>()) {
  shared_->maxQueued = maxQueued;
}

// The worker uses Shared through a raw pointer, so it has to be joined before shared_ is released.
// Destroying a joinable std::thread would also end the process.
StreamingSha256::~StreamingSha256() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->aborted = true;
  }
  shared_->wake.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
}

void StreamingSha256::start(QString path, qint64 prefix) {
  // A second start is ignored; one object hashes one file.
  if (shared_->worker.joinable()) return;
  shared_->path = std::move(path);
  shared_->prefix = prefix;
  shared_->promise.start();
  shared_->future = shared_->promise.future();
  shared_->worker = std::thread([shared = shared_.get()] { shared->run(); });
}

// Stays true after the worker has finished, since the thread remains joinable until the destructor
// joins it.
bool StreamingSha256::started() const { return shared_->worker.joinable(); }

// Tells the writer whether add() might leave a chunk of this size to be read back. The worker only
// lowers queued, so with a single writer a false answer still holds when add() follows.
bool StreamingSha256::full(qint64 bytes) const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->queued + bytes > shared_->maxQueued;
}

// The chunk must already be written to the file, because the worker may read it from there. With
// maxQueued 8 and queued 6, a chunk of 4 would make 10, so only its length is queued and queued
// stays 6; a chunk of 2 is kept in memory.
void StreamingSha256::add(QByteArray chunk) {
  if (chunk.isEmpty()) return;
  {
    const std::lock_guard lock(shared_->mutex);
    const qint64 n = chunk.size();
    if (shared_->queued + n > shared_->maxQueued) {
      shared_->queue.emplace_back(n, QByteArray());
    } else {
      shared_->queued += n;
      shared_->queue.emplace_back(n, std::move(chunk));
    }
  }
  shared_->wake.notify_one();
}

// Ends the input, so no add() may follow. It gives nullopt when start() was never called, when a
// read-back or hashing failed, or on an abort.
async::Task<std::optional<QString>> StreamingSha256::result() {
  if (!started()) co_return std::nullopt;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->wake.notify_one();
  QFuture<std::optional<QString>> done = shared_->future;
  co_return co_await done;
}

const char* updateFailureKindName(UpdateFailureKind kind) {
  switch (kind) {
    case UpdateFailureKind::network:
      return "network";
    case UpdateFailureKind::integrity:
      return "integrity";
    case UpdateFailureKind::disk:
      return "disk";
    case UpdateFailureKind::install:
      return "install";
  }
  return "network";
}

// The text is built in the body because toString() reads kind and reason, which must be set by
// then. An example is "UpdateFailure(integrity, sha256)".
UpdateFailure::UpdateFailure(UpdateFailureKind k, QString r) : kind(k), reason(std::move(r)) {
  text_ = toString().toStdString();
}

QString UpdateFailure::toString() const {
  return QStringLiteral("UpdateFailure(%1, %2)").arg(QLatin1String(updateFailureKindName(kind)), reason);
}

UpdateTransport::UpdateTransport() : manager_(new QNetworkAccessManager()) {
  manager_->setCookieJar(new NoCookies(manager_));
  manager_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

// Deletion is left to the event loop, so the manager is not destroyed in the middle of one of its
// own signals.
UpdateTransport::~UpdateTransport() { manager_->deleteLater(); }

// Collects a small answer in memory. Exactly maxBytes is accepted and one byte more fails, so a
// place can't make the program hold an endless body.
async::Task<QByteArray> UpdateTransport::getBytes(QUrl location, qint64 maxBytes) {
  auto done = async::Completer<QByteArray>::create();
  QNetworkReply* reply = manager_->get(requestFor(location));
  armConnectTimer(reply);
  auto body = std::make_shared<QByteArray>();
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, maxBytes, done] {
    body->append(reply->readAll());
    if (body->size() > maxBytes) {
      done->fail(std::make_exception_ptr(std::runtime_error("answer longer than allowed")));
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, maxBytes, done] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      done->fail(std::make_exception_ptr(std::runtime_error(reply->errorString().toStdString())));
      return;
    }
    const int status = statusOf(reply);
    if (status < 200 || status > 299) {
      done->fail(std::make_exception_ptr(std::runtime_error("status " + std::to_string(status))));
      return;
    }
    // Picks up bytes no readyRead handler has taken yet, which is why the length is checked once
    // more.
    body->append(reply->readAll());
    if (body->size() > maxBytes) {
      done->fail(std::make_exception_ptr(std::runtime_error("answer longer than allowed")));
      return;
    }
    done->complete(*body);
  });
  co_return co_await *done;
}

// Writes the body to partPath, from offset on if the server agrees. The call completes only after
// the file is closed, so the caller can measure it at once. What a failed transfer has written
// stays on disk for the caller to resume or delete.
async::Task<> UpdateTransport::download(QUrl location, QString partPath, std::shared_ptr<UpdateCancel> cancel,
                                        qint64 offset, qint64 limit, std::function<void(qint64)> onReceived,
                                        std::shared_ptr<StreamingSha256> digest) {
  if (cancel->cancelled()) throw TransportCancelled();
  QNetworkRequest request = requestFor(location);
  // An offset of 1000 asks for "bytes=1000-", everything from the 1001st byte on. Offset 0 sends
  // no range.
  if (offset >= 1) request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
  auto done = async::Completer<>::create();
  QNetworkReply* reply = manager_->get(request);
  // The network thread waits while a megabyte is unread: the body reaches
  // the event loop in bounded pieces instead of one that grows while each
  // is written, which held the loop for up to a second per 256 MiB and the
  // unread rest in memory.
  reply->setReadBufferSize(kReadBuffer);
  armConnectTimer(reply);
  struct State {
    QFile file;
    qint64 count = 0;
    bool opened = false;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  state->file.setFileName(partPath);
  const auto stop = [reply, state](std::exception_ptr error) {
    // The first error wins. The abort below makes the reply finish with an error of its own, which
    // must not hide the real cause.
    if (!state->error) state->error = error;
    if (reply->isRunning()) reply->abort();
  };
  const auto cancelled = QObject::connect(cancel->token.get(), &http::CancelToken::cancelled, reply,
                                          [stop] { stop(std::make_exception_ptr(TransportCancelled())); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [=] {
    if (state->error) return;
    if (cancel->cancelled()) return stop(std::make_exception_ptr(TransportCancelled()));
    const int status = statusOf(reply);
    // Tested before the file is opened, so an error page neither ends up in the part nor truncates
    // what an earlier attempt left there.
    if (status != 200 && status != 206)
      return stop(std::make_exception_ptr(std::runtime_error("status " + std::to_string(status))));
    if (!state->opened) {
      // A server that ignores the range sends the whole file again with 200.
      const bool append = offset >= 1 && status == 206;
      if (!state->file.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate)) ||
          ::fchmod(state->file.handle(), 0600) != 0)
        return stop(std::make_exception_ptr(TransportFileError(state->file.errorString().toStdString())));
      state->opened = true;
      // Counts from the start of the file, not of this answer: with offset 1000 and status 206, a
      // first chunk of 500 bytes reports 1500.
      state->count = append ? offset : 0;
      // The digest needs the same starting point: the kept bytes are its prefix after a 206, and
      // there is none after a 200, which truncated the file.
      if (digest) digest->start(partPath, state->count);
    }
    const QByteArray chunk = reply->readAll();
    // Never more than the manifest announced reaches the disk.
    if (state->count + chunk.size() > limit) return stop(std::make_exception_ptr(TransportOversize()));
    // QFile buffers writes, and the worker reads through a descriptor of its own. When the queue
    // is full the chunk may be read back from disk, so it has to be flushed before add() announces
    // it.
    if (state->file.write(chunk) != chunk.size() ||
        (digest && digest->full(chunk.size()) && !state->file.flush()))
      return stop(std::make_exception_ptr(TransportFileError(state->file.errorString().toStdString())));
    state->count += chunk.size();
    if (digest) digest->add(chunk);
    onReceived(state->count);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [=] {
    QObject::disconnect(cancelled);
    reply->deleteLater();
    if (state->opened) {
      // Buffered bytes can still fail to reach a full disk here, so a flush error counts as a
      // failed transfer unless an earlier error is already recorded.
      if (!state->file.flush() && !state->error)
        state->error = std::make_exception_ptr(TransportFileError(state->file.errorString().toStdString()));
      state->file.close();
    }
    // Comes before the reply's own error, which after an abort would say only that the operation
    // was cancelled.
    if (state->error) return (void)done->fail(state->error);
    if (cancel->cancelled()) return (void)done->fail(std::make_exception_ptr(TransportCancelled()));
    if (reply->error() != QNetworkReply::NoError)
      return (void)done->fail(std::make_exception_ptr(std::runtime_error(reply->errorString().toStdString())));
    const int status = statusOf(reply);
    if (status != 200 && status != 206)
      return (void)done->fail(std::make_exception_ptr(std::runtime_error("status " + std::to_string(status))));
    if (!state->opened) {
      // An empty body still leaves its (empty) file.
      const bool append = offset >= 1 && status == 206;
      if (!state->file.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate)))
        return (void)done->fail(
            std::make_exception_ptr(TransportFileError(state->file.errorString().toStdString())));
      state->file.close();
    }
    done->complete();
  });
  co_await *done;
}

UpdateDownloader::UpdateDownloader(std::shared_ptr<UpdateTransport> transport,
                                   std::function<async::Task<QString>()> updatesDirectory, Verify verifySignature)
    : transport_(std::move(transport)),
      updatesDirectory_(std::move(updatesDirectory)),
      verify_(std::move(verifySignature)) {}

// Every host other than the bucket's counts as a mirror; the path plays no part.
QString UpdateDownloader::sourceOf(const QUrl& location) {
  const QUrl bucket(ApiDeployment::current().updateBucketBase);
  return location.host().compare(bucket.host(), Qt::CaseInsensitive) == 0 ? QStringLiteral("bucket")
                                                                          : QStringLiteral("mirror");
}

void UpdateDownloader::deleteFile(const QString& path) { QFile::remove(path); }

// Each run of characters outside 0-9, A-Z, a-z and the dot becomes one hyphen, so "1.2 (b)" turns
// into "1.2-b-" and a slash in the version can't name a subfolder. The digest's first 12
// characters keep two builds of one version apart, so a part of one is not resumed as the other.
QString UpdateDownloader::fileNameFor(const update::ReleaseFile& file) {
  QString version;
  bool inRun = false;
  for (const QChar c : QString::fromStdString(file.version)) {
    const bool kept = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                      (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('.');
    if (kept) {
      version += c;
      inRun = false;
    } else if (!inRun) {
      version += QLatin1Char('-');
      inRun = true;
    }
  }
  return version + QLatin1Char('-') + QString::fromStdString(file.sha256.substr(0, 12)) + QLatin1Char('-') +
         QString::fromStdString(file.key);
}

// Hashes on a pool thread, so reading a large file does not hold up the event loop.
async::Task<std::optional<QString>> UpdateDownloader::sha256Of(QString path) {
  QFuture<std::optional<QString>> work = QtConcurrent::run([path] { return hashFile(path); });
  co_return co_await work;
}

async::Task<> UpdateDownloader::prune() {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  // Set before the first wait, so a download that starts while the folder is being emptied finds
  // the future and waits.
  pruning_ = promise->future();
  try {
    const QString folder = co_await updatesDirectory_();
    QFuture<void> work = QtConcurrent::run([folder] { removeChildren(folder); });
    co_await work;
  } catch (const std::exception& e) {
    qDebug("[AppUpdater] prune: %s", e.what());
  }
  // Reached after a caught error too; otherwise downloads waiting on pruning_ would never go on.
  promise->finish();
}

// Takes the first place whose manifest has a valid signature and parses. The body and signature
// come from the same place, and the signature is checked before the JSON is read.
async::Task<SignedManifest> UpdateDownloader::fetchSignedManifest(bool preferMirror) {
  bool rejected = false;
  const QList<QUrl> places = UpdateMirrors::candidates({UpdateMirrors::manifestUri()}, preferMirror);
  for (const QUrl& place : places) {
    QByteArray body;
    QByteArray signature;
    bool fetched = false;
    try {
      body = co_await transport_->getBytes(place, kMaxManifestBytes);
      QUrl signatureAt = place;
      // Works on the encoded path, so an escape such as %20 stays as it is when ".asc" is
      // appended.
      signatureAt.setPath(place.path(QUrl::FullyEncoded) + QStringLiteral(".asc"), QUrl::StrictMode);
      signature = co_await transport_->getBytes(signatureAt, kMaxSignatureBytes);
      fetched = true;
    } catch (const std::exception& e) {
      qDebug("[AppUpdater] manifest from %s: %s", qPrintable(place.host()), e.what());
    }
    if (!fetched) continue;
    // Malformed sequences become replacement characters, as any reader of the text would see them.
    const QByteArray signatureText = QString::fromUtf8(signature).toUtf8();
    if (!verify_(std::string_view(body.constData(), static_cast<size_t>(body.size())),
                 std::string_view(signatureText.constData(), static_cast<size_t>(signatureText.size())))) {
      rejected = true;
      continue;
    }
    // The last argument turns exceptions off: bad JSON gives a discarded value, handled below like
    // a manifest that can't be read.
    const auto json = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    // nlohmann reads only valid UTF-8 strings, so a parsed document was valid UTF-8 as a whole.
    const auto manifest = json.is_discarded() ? std::nullopt : update::ReleaseManifest::tryParse(json);
    if (!manifest) {
      rejected = true;
      continue;
    }
    // The exact bytes that were verified go along with the parsed manifest; JSON written out anew
    // could differ and no longer match the signature.
    co_return SignedManifest{*manifest, sourceOf(place), body.toStdString(), signatureText.toStdString()};
  }
  // One rejected answer outweighs places that could not be reached: a bad signature from the first
  // and no answer from the second is reported as integrity.
  if (rejected) throw UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("signature"));
  throw UpdateFailure(UpdateFailureKind::network, QStringLiteral("manifest_unreachable"));
}

// Returns the path of a file whose length and digest match the manifest. Places are tried in order
// and share one part file, so a later place can continue where an earlier one broke off.
async::Task<QString> UpdateDownloader::download(update::ReleaseFile file, std::shared_ptr<UpdateCancel> cancel,
                                                std::function<void(qint64, qint64)> onProgress, bool preferMirror) {
  // A prune that runs still owns the folder.
  if (pruning_.isValid() && !pruning_.isFinished()) {
    // Waits on a copy, because another prune may replace pruning_ in the meantime.
    const QFuture<void> pruning = pruning_;
    co_await pruning;
  }
  QString folder;
  bool made = false;
  try {
    folder = co_await updatesDirectory_();
    // Installers of this user's program, named for its release: for this user alone.
    made = !folder.isEmpty() && sys::makePrivateFolder(folder);
  } catch (const std::exception&) {
  }
  if (!made) throw UpdateFailure(UpdateFailureKind::disk, QStringLiteral("mkdir"));
  const QString finalPath = folder + QLatin1Char('/') + fileNameFor(file);
  const QString partPath = finalPath + QStringLiteral(".part");
  const QString expected = QString::fromStdString(file.sha256);

  // The cheap length test spares hashing a file that can't match. On a match nothing is downloaded
  // and progress jumps straight to the full size.
  if (lengthOf(finalPath) == file.bytes) {
    const auto digest = co_await sha256Of(finalPath);
    if (digest == expected) {
      ::chmod(QFile::encodeName(finalPath).constData(), 0600);
      onProgress(file.bytes, file.bytes);
      co_return finalPath;
    }
    deleteFile(finalPath);
  }

  QList<QUrl> locations;
  for (const std::string& url : file.urls()) locations.append(QUrl(QString::fromStdString(url)));
  const QList<QUrl> places = UpdateMirrors::candidates(locations, preferMirror);
  std::optional<UpdateFailure> recorded;
  for (const QUrl& place : places) {
    if (cancel->cancelled()) break;
    // A missing part has length -1 and starts at 0. For a file of 1000 bytes, a part of 400
    // resumes at 400, while one of 1000 or more leaves no range to ask for and is dropped.
    qint64 offset = std::max<qint64>(0, lengthOf(partPath));
    if (offset >= file.bytes) {
      deleteFile(partPath);
      offset = 0;
    }
    // The digest follows the transfer on a worker instead of reading the file again after it.
    auto streamed = std::make_shared<StreamingSha256>();
    bool transferred = false;
    bool fileError = false;
    bool oversize = false;
    try {
      const qint64 bytes = file.bytes;
      // The reference to onProgress holds because it lives in this coroutine's frame, which waits
      // until the transfer ends.
      std::function<void(qint64)> received = [&onProgress, bytes](qint64 n) { onProgress(n, bytes); };
      co_await transport_->download(place, partPath, cancel, offset, bytes, std::move(received), streamed);
      transferred = true;
    } catch (const TransportFileError& e) {
      qDebug("[AppUpdater] download: writing failed: %s", e.what());
      fileError = true;
    } catch (const TransportOversize&) {
      oversize = true;
    } catch (const std::exception& e) {
      qDebug("[AppUpdater] download from %s: %s", qPrintable(place.host()), e.what());
    }
    // Ends the whole download, as the next place would write to the same disk.
    if (fileError) throw UpdateFailure(UpdateFailureKind::disk, QStringLiteral("write"));
    if (oversize) {
      // The body ran past the announced size: nothing of it is kept.
      deleteFile(partPath);
      recorded = UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("size"));
      continue;
    }
    if (!transferred) {
      // The part stays on disk after a cancel or a network error, and a later attempt resumes it.
      if (cancel->cancelled()) break;
      recorded = UpdateFailure(UpdateFailureKind::network, QStringLiteral("download"));
      continue;
    }
    const qint64 length = lengthOf(partPath);
    if (length != file.bytes) {
      // A part that is too short is kept: with 900 of 1000 bytes, the next place is asked for the
      // rest from 900.
      if (length > file.bytes) deleteFile(partPath);
      recorded = UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("size"));
      continue;
    }
    std::optional<QString> digest;
    // The worker has not started if no body bytes arrived, so the file is then hashed from disk.
    if (streamed->started())
      digest = co_await streamed->result();
    else
      digest = co_await sha256Of(partPath);
    // An empty optional equals no string, so a digest that could not be computed counts as a
    // mismatch.
    if (digest == expected) {
      // QFile::rename does not overwrite an existing file, so an old one has to go first.
      QFile::remove(finalPath);
      if (!QFile::rename(partPath, finalPath)) throw UpdateFailure(UpdateFailureKind::disk, QStringLiteral("rename"));
      ::chmod(QFile::encodeName(finalPath).constData(), 0600);
      co_return finalPath;
    }
    // Nothing tells which bytes are wrong, so the whole part goes and the next place starts from
    // 0.
    deleteFile(partPath);
    recorded = UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("sha256"));
  }
  // A cancel takes precedence over a recorded failure. Otherwise the last place's failure is
  // thrown: a sha256 mismatch followed by a broken connection is reported as network.
  if (cancel->cancelled()) throw UpdateFailure(UpdateFailureKind::network, QStringLiteral("cancelled"));
  if (recorded) throw *recorded;
  // Reached when there was no place to try.
  throw UpdateFailure(UpdateFailureKind::network, QStringLiteral("download"));
}

}  // namespace tolvan::services
