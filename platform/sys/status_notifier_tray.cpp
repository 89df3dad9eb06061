// The tray icon on the session bus: a status notifier item, registered with
// the desktop's watcher, whose menu is exported in the dbusmenu layout the
// tray hosts read. The host draws icon and menu; a press or a chosen entry
// comes back as a method call.

#include <qcoro/qcorodbuspendingcall.h>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QPointer>
#include <QUuid>
#include <QtEndian>

#include "platform/sys/tray_icon.h"

namespace tolvan::sys::sni {

// Goes over the bus as (iiay): width, height, then the pixel bytes.
struct Pixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;  // ARGB32, each pixel in network byte order
};
using Pixmaps = QList<Pixmap>;

// Goes over the bus as (sa(iiay)ss), so the order of the streamed fields is fixed by the protocol.
struct ToolTip {
  QString iconName;
  Pixmaps icon;
  QString title;
  QString text;
};

// A node of the menu tree, (ia{sv}av) on the bus. Id 0 is the root, and children travel as
// variants.
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<MenuLayout> children;
};

// The properties of one entry without its children, as GetGroupProperties returns them.
struct MenuItem {
  int id = 0;
  QVariantMap properties;
};
using MenuItems = QList<MenuItem>;

// One element of the batch a host sends to EventGroup, (isvu) on the bus.
struct MenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

}  // namespace tolvan::sys::sni

// These stand outside the namespace, as the macro requires, and before the first
// QVariant::fromValue or D-Bus registration that needs the types.
Q_DECLARE_METATYPE(tolvan::sys::sni::Pixmap)
Q_DECLARE_METATYPE(tolvan::sys::sni::ToolTip)
Q_DECLARE_METATYPE(tolvan::sys::sni::MenuLayout)
Q_DECLARE_METATYPE(tolvan::sys::sni::MenuItem)
Q_DECLARE_METATYPE(tolvan::sys::sni::MenuEvent)

namespace tolvan::sys::sni {

// Each pair of operators must stream the same fields in the same order. Qt also derives the D-Bus
// signature by running the writing operator on a default value, so what is streamed must not
// change type with the contents.
QDBusArgument& operator<<(QDBusArgument& arg, const Pixmap& p) {
  arg.beginStructure();
  arg << p.width << p.height << p.argb;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, Pixmap& p) {
  arg.beginStructure();
  arg >> p.width >> p.height >> p.argb;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const ToolTip& t) {
  arg.beginStructure();
  arg << t.iconName << t.icon << t.title << t.text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTip& t) {
  arg.beginStructure();
  arg >> t.iconName >> t.icon >> t.title >> t.text;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& m) {
  arg.beginStructure();
  arg << m.id << m.properties;
  // A D-Bus signature cannot contain itself, so children are wrapped in variants, which ends the
  // recursion in the type. Naming the element type keeps the signature right for an entry with no
  // children.
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const MenuLayout& child : m.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& m) {
  arg.beginStructure();
  arg >> m.id >> m.properties;
  arg.beginArray();
  // The target may have been used before; without this, old children would stay in front of the
  // new ones.
  m.children.clear();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    // The variant holds a child still in its marshalled form, and qdbus_cast runs this same
    // operator on it, one level deeper.
    m.children.push_back(qdbus_cast<MenuLayout>(child.variant()));
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItem& m) {
  arg.beginStructure();
  arg << m.id << m.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItem& m) {
  arg.beginStructure();
  arg >> m.id >> m.properties;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& e) {
  arg.beginStructure();
  arg << e.id << e.eventId << e.data << e.timestamp;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& e) {
  arg.beginStructure();
  arg >> e.id >> e.eventId >> e.data >> e.timestamp;
  arg.endStructure();
  return arg;
}

// Runs once however many items are made, as the initialiser of a static. Element types come before
// the lists and structures that contain them, because a signature is built from the signatures of
// its parts.
void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<Pixmap>();
    qDBusRegisterMetaType<Pixmaps>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItem>();
    qDBusRegisterMetaType<MenuItems>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEvents>();
    // The adaptors' signatures name the lists by these aliases.
    qRegisterMetaType<Pixmaps>("tolvan::sys::sni::Pixmaps");
    qRegisterMetaType<MenuItems>("tolvan::sys::sni::MenuItems");
    qRegisterMetaType<MenuEvents>("tolvan::sys::sni::MenuEvents");
    return true;
  }();
  (void)done;
}

// The image at the sizes tray hosts ask for most.
Pixmaps pixmapsOf(const QString& file) {
  Pixmaps out;
  // A missing or unreadable picture gives a null image and so an empty list, which setIcon
  // reports.
  const QImage source(file);
  if (source.isNull()) return out;
  for (const int size : {16, 22, 32, 48}) {
    // The ratio is kept, so the result need not be square: a 64×32 picture at size 16 becomes
    // 16×8. The code below therefore takes both dimensions from the image and not from `size`;
    // here that makes 16 × 8 × 4 = 512 bytes.
    const QImage image = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    Pixmap p{image.width(), image.height(), {}};
    p.argb.resize(qsizetype(image.width()) * image.height() * 4);
    auto* to = reinterpret_cast<quint32*>(p.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
      // A pixel is the number 0xAARRGGBB in host order; the swap puts the bytes down as AA RR GG
      // BB on any machine.
      for (int x = 0; x < image.width(); ++x) *to++ = qToBigEndian(row[x]);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Declared early because the adaptors point to the item and the item creates the adaptors. Adaptor
// methods that look into the item are defined after its class.
class Item;

// The bus face of the item. Qt exports the properties, slots and signals under the exact names
// written here, so renaming one changes the protocol. The adaptor keeps no state of its own beyond
// the pointer: the picture and tooltip are fetched from the item at each read, which is why a
// change needs only a signal.
class ItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(tolvan::sys::sni::Pixmaps IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ iconName)
  Q_PROPERTY(tolvan::sys::sni::Pixmaps OverlayIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionIconName READ iconName)
  Q_PROPERTY(tolvan::sys::sni::Pixmaps AttentionIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionMovieName READ iconName)
  Q_PROPERTY(tolvan::sys::sni::ToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  explicit ItemAdaptor(QObject* parent, Item* item) : QDBusAbstractAdaptor(parent), item_(item) {}
  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("tolvanvpn"); }
  QString title() const { return QStringLiteral("TolvanVPN"); }
  QString status() const { return QStringLiteral("Active"); }
  int windowId() const { return 0; }
  // Empty, so the picture is offered through IconPixmap alone. The overlay, attention and movie
  // names share this getter and are empty too.
  QString iconName() const { return {}; }
  Pixmaps iconPixmap() const;
  Pixmaps noPixmaps() const { return {}; }
  ToolTip toolTip() const;
  // With false, a left press is meant to arrive as Activate and not to open the menu.
  bool itemIsMenu() const { return false; }
  // Must be the path under which exportObjects registers the menu object.
  QDBusObjectPath menu() const { return QDBusObjectPath(QStringLiteral("/MenuBar")); }

 public Q_SLOTS:
  void Activate(int x, int y);
  // Does nothing, but its presence gives the host a normal reply where an absent method would give
  // an error.
  void SecondaryActivate(int, int) {}
  void ContextMenu(int x, int y);
  void Scroll(int, const QString&) {}

 Q_SIGNALS:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  // Not owned. The adaptor sits below the item in the QObject tree and is destroyed with it.
  Item* item_;
};

// Answers the host's questions about the menu from the item's current entries. The menu is one
// level deep: id 0 is the root and each entry is its direct child.
class MenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

 public:
  explicit MenuAdaptor(QObject* parent, Item* item) : QDBusAbstractAdaptor(parent), item_(item) {}
  uint version() const { return 3; }
  QString textDirection() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList iconThemePath() const { return {}; }

 public Q_SLOTS:
  // Qt D-Bus sends a non-const reference parameter back as a further result, so the reply holds
  // the revision and then the layout; const references are inputs.
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 tolvan::sys::sni::MenuLayout& layout);
  tolvan::sys::sni::MenuItems GetGroupProperties(const QList<int>& ids,
                                                 const QStringList& propertyNames);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  QList<int> EventGroup(const tolvan::sys::sni::MenuEvents& events);
  // False says that no refresh is needed before opening, since setContextMenu announces changes
  // when they happen.
  bool AboutToShow(int) { return false; }
  QList<int> AboutToShowGroup(const QList<int>&, QList<int>& idErrors) {
    // An output as well: the reply is two empty lists, no entries to refresh and no unknown ids.
    idErrors.clear();
    return {};
  }

 Q_SIGNALS:
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  Item* item_;
};

// One item on one bus; its objects are exported while the icon is in the tray.
class Item : public QObject, public TrayIcon {
 public:
  // An address gives the item its own connection under a random name, so several items do not
  // share one; an empty address uses the shared session bus. The service name carries the process
  // id: 4242 gives org.kde.StatusNotifierItem-4242-1.
  explicit Item(QString address)
      : privateBus_(!address.isEmpty()),
        bus_(privateBus_ ? QDBusConnection::connectToBus(
                               address, "tolvan-tray-" + QUuid::createUuid().toString())
                         : QDBusConnection::sessionBus()),
        serviceName_(QStringLiteral("org.kde.StatusNotifierItem-%1-1")
                         .arg(QCoreApplication::applicationPid())) {
    registerTypes();
    // ExportAdaptors exposes the adaptors attached to the registered object. One plain object for
    // each path keeps the item interface and the menu interface apart.
    itemObject_ = new QObject(this);
    itemAdaptor_ = new ItemAdaptor(itemObject_, this);
    menuObject_ = new QObject(this);
    menuAdaptor_ = new MenuAdaptor(menuObject_, this);
    // A watcher that starts after the icon (a tray host started later, a
    // restarted panel) learns of it again.
    watcher_ = new QDBusServiceWatcher(kWatcher, bus_, QDBusServiceWatcher::WatchForRegistration,
                                       this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
      // Before the first icon, or after destroy, there are no objects a watcher could read.
      if (exported_) registerWithWatcher();
    });
  }
  ~Item() override {
    // Withdraws the objects while the connection is still open. Only a private connection is
    // closed, as other code may use the session bus.
    unexport();
    if (privateBus_) QDBusConnection::disconnectFromBus(bus_.name());
  }

  void setListener(TrayListener listener) override { listener_ = std::move(listener); }

  async::Task<> setIcon(const QString& file) override {
    // Stored before registering, so a host that reads the icon at once finds the new picture. The
    // first call puts the item in the tray; later ones only announce the change. When the export
    // fails, exported_ stays false and the next call tries again.
    pixmaps_ = pixmapsOf(file);
    if (pixmaps_.isEmpty()) qWarning("[tray] no image in %s", qPrintable(file));
    if (!exported_) {
      exportObjects();
      registered_ = co_await callRegister();
    } else {
      Q_EMIT itemAdaptor_->NewIcon();
    }
  }

  async::Task<bool> shown() override {
    if (!exported_ || !bus_.isConnected()) co_return false;
    // An earlier registration may have failed for want of a watcher, so it is tried again before
    // answering no.
    if (!registered_) registered_ = co_await callRegister();
    if (!registered_) co_return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcher, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // A watcher can run with no host to draw icons, so being registered is not enough to count as
    // shown.
    get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusPendingCall pending = bus_.asyncCall(get, kCallTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return false;
    // Get wraps its result in a variant, so that layer comes off before the bool can be read.
    co_return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
  }

  async::Task<> setContextMenu(const std::vector<TrayMenuEntry>& entries) override {
    entries_ = entries;
    // Raised even while nothing is exported, so a later GetLayout reports a number that matches
    // the entries. Parent 0 in the signal marks the whole menu as changed.
    ++revision_;
    if (exported_) Q_EMIT menuAdaptor_->LayoutUpdated(revision_, 0);
    co_return;
  }

  async::Task<> setToolTip(const QString& text) override {
    toolTip_ = text;
    if (exported_) Q_EMIT itemAdaptor_->NewToolTip();
    co_return;
  }

  // The host opens the exported menu itself on a right press; no protocol
  // lets the item open it.
  async::Task<> popUpContextMenu() override { co_return; }

  async::Task<> destroy() override {
    unexport();
    co_return;
  }

  const Pixmaps& pixmaps() const { return pixmaps_; }
  const QString& toolTipText() const { return toolTip_; }
  uint revision() const { return revision_; }
  const std::vector<TrayMenuEntry>& entries() const { return entries_; }

  // Runs the callback from the event loop, after the bus call that caused it has returned, so a
  // listener may drop the tray without destroying an adaptor in the middle of its method. The
  // function is taken by value and survives a later setListener; an empty one is ignored.
  void post(std::function<void()> call) {
    if (!call) return;
    QPointer<QObject> self(this);
    QMetaObject::invokeMethod(
        this, [self, call = std::move(call)] { if (self) call(); }, Qt::QueuedConnection);
  }
  const TrayListener& listener() const { return listener_; }

 private:
  static inline const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  static constexpr int kCallTimeoutMs = 3000;

  void exportObjects() {
    if (!bus_.isConnected()) return;
    // Both paths must be taken for the item to count as exported. If only the first succeeds,
    // unexport below gives it back.
    exported_ = bus_.registerObject(QStringLiteral("/StatusNotifierItem"), itemObject_,
                                    QDBusConnection::ExportAdaptors) &&
                bus_.registerObject(QStringLiteral("/MenuBar"), menuObject_,
                                    QDBusConnection::ExportAdaptors);
    if (!exported_) {
      qWarning("[tray] the bus refused the tray objects");
      unexport();
      return;
    }
    if (!bus_.registerService(serviceName_))
      qWarning("[tray] %s is taken; the watcher gets the connection's own name",
               qPrintable(serviceName_));
  }

  // Clears both flags together, so a setIcon after destroy exports and registers from the start.
  void unexport() {
    if (!bus_.isConnected()) return;
    bus_.unregisterObject(QStringLiteral("/StatusNotifierItem"));
    bus_.unregisterObject(QStringLiteral("/MenuBar"));
    bus_.unregisterService(serviceName_);
    exported_ = false;
    registered_ = false;
  }

  QString registeredName() const {
    return bus_.interface() && bus_.interface()->servicePid(serviceName_).isValid()
               ? serviceName_
               : bus_.baseService();
  }

  // Sends the request without waiting, for use in a signal handler that has nothing to await;
  // registered_ stays as it was.
  void registerWithWatcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
        QStringLiteral("RegisterStatusNotifierItem"));
    call << registeredName();
    bus_.asyncCall(call, kCallTimeoutMs);
  }

  // False on an error reply or after 3000 ms without one. The objects stay exported then, so a
  // watcher that appears later can still be told of them.
  async::Task<bool> callRegister() {
    if (!exported_) co_return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
        QStringLiteral("RegisterStatusNotifierItem"));
    call << registeredName();
    const QDBusPendingCall pending = bus_.asyncCall(call, kCallTimeoutMs);
    const QDBusMessage reply = co_await pending;
    co_return reply.type() == QDBusMessage::ReplyMessage;
  }

  // Must stay declared before bus_, whose initialiser reads it: members are initialised in the
  // order of declaration.
  bool privateBus_;
  QDBusConnection bus_;
  QString serviceName_;
  QObject* itemObject_ = nullptr;
  ItemAdaptor* itemAdaptor_ = nullptr;
  QObject* menuObject_ = nullptr;
  MenuAdaptor* menuAdaptor_ = nullptr;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool exported_ = false;
  bool registered_ = false;
  TrayListener listener_;
  Pixmaps pixmaps_;
  QString toolTip_;
  std::vector<TrayMenuEntry> entries_;
  uint revision_ = 0;
};

Pixmaps ItemAdaptor::iconPixmap() const {
  return item_->pixmaps();
}

ToolTip ItemAdaptor::toolTip() const {
  // Only the title is filled; the icon and the longer text stay empty.
  return ToolTip{{}, {}, item_->toolTipText(), {}};
}

void ItemAdaptor::Activate(int, int) {
  // The position is not passed on, as the listener's callback takes no arguments.
  item_->post(item_->listener().leftPress);
}

void ItemAdaptor::ContextMenu(int, int) {
  item_->post(item_->listener().rightPress);
}

namespace {

// A separator gets no label or enabled state. An empty `wanted` means all properties, and names
// the entry lacks are skipped: asking a normal entry for "label" and "icon-name" returns only
// "label".
QVariantMap propertiesOf(const TrayMenuEntry& entry, const QStringList& wanted) {
  QVariantMap all;
  if (entry.separator) {
    all.insert(QStringLiteral("type"), QStringLiteral("separator"));
  } else {
    all.insert(QStringLiteral("label"), entry.label);
    all.insert(QStringLiteral("enabled"), !entry.disabled);
  }
  all.insert(QStringLiteral("visible"), true);
  if (wanted.isEmpty()) return all;
  QVariantMap out;
  for (const QString& name : wanted)
    if (all.contains(name)) out.insert(name, all.value(name));
  return out;
}

// The pointer leads into the item's own list and holds only until setContextMenu replaces it, so
// it must not be kept for a queued call. With duplicate ids the first entry wins.
const TrayMenuEntry* entryOf(const std::vector<TrayMenuEntry>& entries, int id) {
  for (const auto& entry : entries)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace

uint MenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                            MenuLayout& layout) {
  layout = MenuLayout{};
  layout.id = parentId;
  // Id 0 is taken by the root, so an entry must not use it. With two entries, depth 0 returns the
  // bare root, while 1 and -1 both return the root with two children, as there is nothing deeper.
  // An unknown id gives a node with no properties.
  if (parentId == 0) {
    layout.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    if (recursionDepth != 0)
      for (const auto& entry : item_->entries())
        layout.children.push_back(MenuLayout{entry.id, propertiesOf(entry, propertyNames), {}});
  } else if (const TrayMenuEntry* entry = entryOf(item_->entries(), parentId)) {
    layout.properties = propertiesOf(*entry, propertyNames);
  }
  return item_->revision();
}

MenuItems MenuAdaptor::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
  MenuItems out;
  for (const int id : ids) {
    if (id == 0) {
      out.push_back(MenuItem{0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
    } else if (const TrayMenuEntry* entry = entryOf(item_->entries(), id)) {
      out.push_back(MenuItem{id, propertiesOf(*entry, propertyNames)});
    }
  }
  return out;
}

QDBusVariant MenuAdaptor::GetProperty(int id, const QString& name) {
  const TrayMenuEntry* entry = entryOf(item_->entries(), id);
  return QDBusVariant(entry ? propertiesOf(*entry, {}).value(name) : QVariant(QString()));
}

void MenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
  // Other events, such as hovering or opening, need no action.
  if (eventId != QStringLiteral("clicked")) return;
  const TrayMenuEntry* entry = entryOf(item_->entries(), id);
  // A host reading an older layout may name an entry that is gone or disabled.
  if (entry == nullptr || entry->separator || entry->disabled) return;
  // The handler and the id are copied for the queued call, because the listener and the entries
  // may both be replaced before it runs.
  auto clicked = item_->listener().menuClicked;
  if (clicked) item_->post([clicked, id] { clicked(id); });
}

QList<int> MenuAdaptor::EventGroup(const MenuEvents& events) {
  QList<int> unknown;
  for (const MenuEvent& e : events) {
    // Only ids with no entry are reported back. With entry 5 alone in the menu, clicks on 5 and 9
    // post the click for 5 and return [9]; a disabled entry is known, so it is dropped in Event
    // without being reported.
    if (entryOf(item_->entries(), e.id) == nullptr) unknown.push_back(e.id);
    else Event(e.id, e.eventId, e.data, e.timestamp);
  }
  return unknown;
}

}  // namespace tolvan::sys::sni

namespace tolvan::sys {

// An empty address selects the session bus. Nothing appears in the tray until setIcon is called.
std::shared_ptr<TrayIcon> makeStatusNotifierTray(QString busAddress) {
  return std::make_shared<sni::Item>(std::move(busAddress));
}

}  // namespace tolvan::sys

#include "status_notifier_tray.moc"
