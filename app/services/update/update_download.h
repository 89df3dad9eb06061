#pragma once

// Moves a release onto the disk and proves it on the way. UpdateDownloader
// fetches the manifest with its detached signature and keeps it only when
// the signature holds; then it downloads the installer the manifest names
// into the updates folder, resuming a partial file where it can, and
// accepts the file only when its size and SHA-256 equal the manifest's.
// UpdateTransport does the HTTP work on a client of its own.

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/services/http/http_types.h"
#include "common/release/release_manifest.h"
#include "platform/async/task.h"

class QNetworkAccessManager;

namespace tolvan::services {

enum class UpdateFailureKind { network, integrity, disk, install };
const char* updateFailureKindName(UpdateFailureKind kind);

// The one failure of the updater: a kind and a word naming the cause.
class UpdateFailure : public std::exception {
 public:
  UpdateFailure(UpdateFailureKind kind, QString reason);
  UpdateFailureKind kind;
  QString reason;
  // The words of whatever failed (the package tool's), shown as they are; may be empty.
  QString detail;
  QString toString() const;
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const UpdateFailure& other) const { return kind == other.kind && reason == other.reason; }

 private:
  std::string text_;
};

// The cancellation of one download; it also aborts a request in flight.
class UpdateCancel {
 public:
  UpdateCancel() : token(std::make_shared<http::CancelToken>()) {}
  void cancel() {
    if (!token->isCancelled()) token->cancel(QStringLiteral("cancelled"));
  }
  bool cancelled() const { return token->isCancelled(); }
  std::shared_ptr<http::CancelToken> token;
};

struct SignedManifest {
  update::ReleaseManifest manifest;
  QString source;  // "bucket" or "mirror"
  // The bytes the signature holds over and the signature's text, for a
  // privileged service that proves the release again before it runs it.
  std::string text;
  std::string signature;
};

// Raised by the transport; the downloader tells them apart.
struct TransportFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TransportCancelled : std::runtime_error {
  TransportCancelled() : std::runtime_error("cancelled") {}
};
struct TransportOversize : std::runtime_error {
  TransportOversize() : std::runtime_error("body longer than announced") {}
};

// The SHA-256 of a file being written, computed on a worker thread of its
// own while the download runs: `start` names the file and how many of its
// leading bytes are already there (hashed from the disk first), `add` hands
// over each written chunk (shared, not copied), `result` closes the stream
// and yields the lower-case hex digest, none when the prefix cannot be read.
// A chunk that arrives while too much is queued is not kept in memory but
// read back from the file, so the queue stays bounded.
class StreamingSha256 {
 public:
  static constexpr qint64 kMaxQueued = 32LL << 20;
  explicit StreamingSha256(qint64 maxQueued = kMaxQueued);
  ~StreamingSha256();
  StreamingSha256(const StreamingSha256&) = delete;
  StreamingSha256& operator=(const StreamingSha256&) = delete;
  void start(QString path, qint64 prefix);
  // Whether a chunk of `bytes` would be read back from the file rather
  // than queued: the writer then flushes it to the file before `add`.
  bool full(qint64 bytes) const;
  void add(QByteArray chunk);
  bool started() const;
  async::Task<std::optional<QString>> result();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class UpdateTransport {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{10000};
  static constexpr std::chrono::milliseconds kSendTimeout{10000};
  static constexpr std::chrono::milliseconds kReceiveTimeout{30000};
  static constexpr qint64 kReadBuffer = 1 << 20;

  UpdateTransport();
  virtual ~UpdateTransport();
  // GET, the body as bytes; a longer body than `maxBytes` fails, as does a
  // status outside 2xx or any transport error.
  virtual async::Task<QByteArray> getBytes(QUrl location, qint64 maxBytes);
  // Fetches `location` into `partPath` from `offset` (a Range request when
  // 1 or more), appending on 206 and rewriting on 200; calls `onReceived`
  // with the bytes the file holds after each chunk. Stops as soon as the
  // file would hold more than `limit` bytes (TransportOversize); raises
  // TransportFileError for a file that cannot be written and
  // TransportCancelled once `cancel` fired. `digest`, when given, is
  // started on the file it writes and fed every chunk.
  virtual async::Task<> download(QUrl location, QString partPath, std::shared_ptr<UpdateCancel> cancel,
                                 qint64 offset, qint64 limit, std::function<void(qint64)> onReceived,
                                 std::shared_ptr<StreamingSha256> digest = nullptr);

 private:
  QNetworkAccessManager* manager_;
};

class UpdateDownloader {
 public:
  static constexpr qint64 kMaxManifestBytes = 1024 * 1024;
  static constexpr qint64 kMaxSignatureBytes = 64 * 1024;
  using Verify = std::function<bool(std::string_view data, std::string_view signature)>;

  UpdateDownloader(std::shared_ptr<UpdateTransport> transport, std::function<async::Task<QString>()> updatesDirectory,
                   Verify verifySignature);

  async::Task<SignedManifest> fetchSignedManifest(bool preferMirror);
  // The final file, proven; raises UpdateFailure.
  async::Task<QString> download(update::ReleaseFile file, std::shared_ptr<UpdateCancel> cancel,
                                std::function<void(qint64 received, qint64 expected)> onProgress, bool preferMirror);
  // Empties the updates folder; never raises. Downloads wait for it.
  async::Task<> prune();

  // The lower-case hex SHA-256 of the whole file, read on a worker thread;
  // none when it cannot be read.
  static async::Task<std::optional<QString>> sha256Of(QString path);
  static QString fileNameFor(const update::ReleaseFile& file);
  static void deleteFile(const QString& path);
  static QString sourceOf(const QUrl& location);

 private:
  std::shared_ptr<UpdateTransport> transport_;
  std::function<async::Task<QString>()> updatesDirectory_;
  Verify verify_;
  QFuture<void> pruning_;
};

}  // namespace tolvan::services
