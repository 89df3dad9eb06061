/*
 * Carries messages and replies between two threads by posting queued calls to a QObject living on
 * each. A message goes from send() to deliver() on the platform side, and the handler's answer
 * returns through postReply() to the sender's side. Posted calls hold the shared state rather than
 * the messenger, so they can outlive it; the mutex guards the handler table and the contexts
 * against its destruction.
 */
#include "platform/channels/event_loop_messenger.h"

#include <atomic>

namespace tolvan::channels {

EventLoopMessenger::EventLoopMessenger(QObject* platformThreadContext)
    : shared_(std::make_shared<Shared>()), senderContext_(std::make_unique<QObject>()) {
  if (platformThreadContext == nullptr) {
    ownContext_ = std::make_unique<QObject>();
    platformThreadContext = ownContext_.get();
  }
  shared_->platformContext = platformThreadContext;
  shared_->senderContext = senderContext_.get();
}

EventLoopMessenger::~EventLoopMessenger() {
  // Taking the lock waits out a post in progress. The contexts are destroyed only after this body,
  // when later calls already see the messenger as gone.
  std::lock_guard lock(shared_->mutex);
  shared_->alive = false;
  shared_->senderContext = nullptr;
  shared_->handlers.clear();
}

void EventLoopMessenger::send(const std::string& channel, ByteList message, BinaryReply reply) {
  std::lock_guard lock(shared_->mutex);
  QObject* platform = shared_->platformContext.data();
  if (platform == nullptr) {
    // The platform side is gone: answer as if nobody served the channel.
    if (reply && shared_->senderContext) {
      QMetaObject::invokeMethod(
          shared_->senderContext, [reply] { reply(std::nullopt); }, Qt::QueuedConnection);
    }
    return;
  }
  QMetaObject::invokeMethod(
      platform,
      [shared = shared_, channel, message = std::move(message),
       reply = std::move(reply)]() mutable {
        deliver(shared, channel, std::move(message), std::move(reply));
      },
      Qt::QueuedConnection);
}

void EventLoopMessenger::setMessageHandler(const std::string& channel,
                                           BinaryMessageHandler handler) {
  std::lock_guard lock(shared_->mutex);
  if (handler) {
    // Held by shared pointer so that a delivery under way keeps its handler even if it is replaced
    // or removed meanwhile.
    shared_->handlers[channel] = std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    shared_->handlers.erase(channel);
  }
}

void EventLoopMessenger::deliver(const std::shared_ptr<Shared>& shared, const std::string& channel,
                                 ByteList message, BinaryReply reply) {
  std::shared_ptr<const BinaryMessageHandler> handler;
  {
    // The lock covers only the lookup: a handler may itself call send() or setMessageHandler(),
    // which take this non-recursive mutex.
    std::lock_guard lock(shared->mutex);
    if (!shared->alive) return;
    auto it = shared->handlers.find(channel);
    if (it != shared->handlers.end()) handler = it->second;
  }
  if (!handler) {
    postReply(shared, std::move(reply), std::nullopt);
    return;
  }
  // Copies of the reply function share this flag, so a second answer is dropped, even from another
  // thread.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  (*handler)(std::move(message),
             [shared, reply = std::move(reply), answered](std::optional<ByteList> bytes) {
               if (answered->exchange(true)) return;
               postReply(shared, reply, std::move(bytes));
             });
}

void EventLoopMessenger::postReply(const std::shared_ptr<Shared>& shared, BinaryReply reply,
                                   std::optional<ByteList> bytes) {
  if (!reply) return;
  // Held across the post, so the sender context cannot be destroyed between the check and its use.
  std::lock_guard lock(shared->mutex);
  if (!shared->alive || shared->senderContext == nullptr) return;
  QMetaObject::invokeMethod(
      shared->senderContext,
      [reply = std::move(reply), bytes = std::move(bytes)]() mutable { reply(std::move(bytes)); },
      Qt::QueuedConnection);
}

}  // namespace tolvan::channels
