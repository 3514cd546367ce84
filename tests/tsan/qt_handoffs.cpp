// Linked into every Qt program of the race-detector build (see cmake/TsanPrograms.cmake).
//
// Qt is Debian's build, without ThreadSanitizer's instrumentation, and it hands work from thread to
// thread through its event queues under futex-based locks the race detector cannot see: a value
// written before a queued signal and read by the slot on the receiving thread, or written by a
// QThread and read by its owner after QThread::wait, would be reported as a race. Rather than
// hiding every report that has a Qt frame in it, this file tells the race detector where Qt hands
// over, so that what remains reported is a race of our own code, slots included:
//
// - every event a thread takes from its queue (Qt's event-notification hook) acquires `queues`;
// - each call of ours that gives another thread work releases `queues` first: emitting a signal
//   (moc's QMetaObject::activate), invokeMethod, postEvent, deleteLater, moveToThread,
//   QTimer::singleShot, QThread::start, quit and exit, QEventLoop::quit and exit;
// - a QThread acquires and releases it when it ends (its finished signal, emitted on that thread:
//   the calls still queued for it are dropped after that), and QThread::wait and QEventLoop::exec
//   acquire it on their way out;
// - the slot object of a call or connection is Qt's, freed by whichever thread lets go of it last,
//   after a reference count in Qt's own code the race detector cannot see: a connection's slot
//   object for a member function (no captured values) is kept for the program's life, and an
//   invokeMethod's functor is let go of by an event of ours queued after the call.
//
// The calls are wrapped at link time (ld --wrap): only our own code's calls into Qt pass here, Qt's
// calls among its own functions do not. The model is coarser than Qt itself: all queues count as
// one, so a write made before any hand-over is ordered before every event taken after it. A race
// between threads that hand nothing over in between (a slot against a plain thread, or slots of
// two threads with no signal between the accesses) is still reported.
#include <sanitizer/tsan_interface.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGenericArgument>
#include <QThread>
#include <QVariant>

namespace {

char queues;

void handOver() { __tsan_release(&queues); }
void takeOver() { __tsan_acquire(&queues); }

// On the ending thread: the calls still queued for it are dropped after this, and its owner reads
// what it wrote once QThread::wait returns.
void endOfThread() {
  takeOver();
  handOver();
}

bool onEvent(void**) {
  takeOver();
  return false;  // the event is delivered as usual
}
[[maybe_unused]] const bool eventHookRegistered = QInternal::registerCallback(QInternal::EventNotifyCallback, onEvent);

}  // namespace

// A wrapped function of ours: `name` is the mangled symbol, `params` its parameters with their
// names, `args` the names alone.
#define EDGE_TSAN_HAND_OVER(ret, name, params, args) \
  extern "C" ret __real_##name params;               \
  extern "C" ret __wrap_##name params {              \
    handOver();                                      \
    return __real_##name args;                       \
  }

// QMetaObject::activate(QObject*, const QMetaObject*, int, void**): every signal moc wrote for us.
EDGE_TSAN_HAND_OVER(void, _ZN11QMetaObject8activateEP7QObjectPKS_iPPv,
                    (QObject * sender, const QMetaObject* meta, int index, void** argv), (sender, meta, index, argv))
// QMetaObject::invokeMethod(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, ten QGenericArguments)
EDGE_TSAN_HAND_OVER(bool, _ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_,
                    (QObject * object, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
                     QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                     QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                     QGenericArgument a8, QGenericArgument a9),
                    (object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9))
// QCoreApplication::postEvent(QObject*, QEvent*, int)
EDGE_TSAN_HAND_OVER(void, _ZN16QCoreApplication9postEventEP7QObjectP6QEventi,
                    (QObject * receiver, QEvent* event, int priority), (receiver, event, priority))
// QObject::deleteLater()
EDGE_TSAN_HAND_OVER(void, _ZN7QObject11deleteLaterEv, (QObject * object), (object))
// QObject::moveToThread(QThread*)
EDGE_TSAN_HAND_OVER(void, _ZN7QObject12moveToThreadEP7QThread, (QObject * object, QThread* thread), (object, thread))
// QTimer::singleShotImpl(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*)
EDGE_TSAN_HAND_OVER(void, _ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE,
                    (int msec, Qt::TimerType type, const QObject* receiver, QtPrivate::QSlotObjectBase* slot),
                    (msec, type, receiver, slot))
// QThread::quit() and QThread::exit(int)
EDGE_TSAN_HAND_OVER(void, _ZN7QThread4quitEv, (QThread * thread), (thread))
EDGE_TSAN_HAND_OVER(void, _ZN7QThread4exitEi, (QThread * thread, int code), (thread, code))
// QEventLoop::quit() and QEventLoop::exit(int)
EDGE_TSAN_HAND_OVER(void, _ZN10QEventLoop4quitEv, (QEventLoop * loop), (loop))
EDGE_TSAN_HAND_OVER(void, _ZN10QEventLoop4exitEi, (QEventLoop * loop, int code), (loop, code))

// QMetaObject::invokeMethodImpl(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*):
// the functor (our lambda and the values it captured) runs on the receiving thread when the call is
// queued, and whichever thread lets go of it last destroys it, after a reference count the race
// detector cannot see; Qt even drops a queued call undelivered once the application object is
// gone. So this thread holds one more reference and hands it to the receiver in an event of its
// own, queued after the call: whichever thread disposes of that event (after the call, or when Qt
// drops both) lets go of the functor there, having taken over what was handed over.
namespace {

class FunctorRelease : public QEvent {
 public:
  explicit FunctorRelease(QtPrivate::QSlotObjectBase* functor) : QEvent(type()), m_functor(functor) {}
  ~FunctorRelease() override {
    takeOver();
    m_functor->destroyIfLastRef();
  }
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }

 private:
  QtPrivate::QSlotObjectBase* m_functor;
};

bool runsElsewhere(const QObject* object, Qt::ConnectionType type) {
  return type == Qt::QueuedConnection || type == Qt::BlockingQueuedConnection ||
         (type == Qt::AutoConnection && object->thread() != QThread::currentThread());
}

}  // namespace

extern "C" bool __real__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret);
extern "C" bool __wrap__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret) {
  const bool elsewhere = object && slot && runsElsewhere(object, type);
  if (elsewhere) slot->ref();
  handOver();
  const bool invoked =
      __real__ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
          object, slot, type, ret);
  if (elsewhere) QCoreApplication::postEvent(object, new FunctorRelease(slot));
  return invoked;
}

// QObject::connectImpl(const QObject*, void**, const QObject*, void**, QtPrivate::QSlotObjectBase*,
// Qt::ConnectionType, const int*, const QMetaObject*): a slot that is a member function (slotPtr
// names it) has a slot object with no captured values; it is kept, so that Qt's release of it on
// one thread after a queued call read it on another is never a free.
extern "C" QMetaObject::Connection
__real__ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
    const QObject* sender, void** signal, const QObject* receiver, void** slotPtr, QtPrivate::QSlotObjectBase* slot,
    Qt::ConnectionType type, const int* types, const QMetaObject* senderMeta);
extern "C" QMetaObject::Connection
__wrap__ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
    const QObject* sender, void** signal, const QObject* receiver, void** slotPtr, QtPrivate::QSlotObjectBase* slot,
    Qt::ConnectionType type, const int* types, const QMetaObject* senderMeta) {
  if (slotPtr && slot) slot->ref();
  return __real__ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
      sender, signal, receiver, slotPtr, slot, type, types, senderMeta);
}

// QThread::start(QThread::Priority): the thread also takes over and hands over when it ends.
extern "C" void __real__ZN7QThread5startENS_8PriorityE(QThread* thread, QThread::Priority priority);
extern "C" void __wrap__ZN7QThread5startENS_8PriorityE(QThread* thread, QThread::Priority priority) {
  static const char* const kWatched = "_edge_race_detector_end_watched";
  if (!thread->property(kWatched).toBool()) {
    thread->setProperty(kWatched, true);
    QObject::connect(thread, &QThread::finished, thread, endOfThread, Qt::DirectConnection);
  }
  handOver();
  __real__ZN7QThread5startENS_8PriorityE(thread, priority);
}

// QThread::wait(QDeadlineTimer)
extern "C" bool __real__ZN7QThread4waitE14QDeadlineTimer(QThread* thread, QDeadlineTimer deadline);
extern "C" bool __wrap__ZN7QThread4waitE14QDeadlineTimer(QThread* thread, QDeadlineTimer deadline) {
  const bool ended = __real__ZN7QThread4waitE14QDeadlineTimer(thread, deadline);
  takeOver();
  return ended;
}

// QEventLoop::exec(QEventLoop::ProcessEventsFlags): a loop quit from another thread.
extern "C" int __real__ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE(QEventLoop* loop,
                                                                           QEventLoop::ProcessEventsFlags flags);
extern "C" int __wrap__ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE(QEventLoop* loop,
                                                                           QEventLoop::ProcessEventsFlags flags) {
  const int code = __real__ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE(loop, flags);
  takeOver();
  return code;
}
