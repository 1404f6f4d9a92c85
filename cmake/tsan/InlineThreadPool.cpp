// Thread-sanitizer builds only. Qt is not built with the sanitizer, and two of its parts hand
// work between threads under Qt's own futex-based locks, which the sanitizer cannot see, so
// that each hand-over would be reported as a race inside Qt:
// - the raster paint engine hands parts of large fills and blends to the threads of a pool;
//   here the pool runs each task on the calling thread at once;
// - the xcb platform's accessibility bridge starts a D-Bus thread as soon as accessibility is
//   asked about; here accessibility is off (the calls that ask are answered here, and the root
//   object goes to a handler that keeps it).
// Painting and events stay on the UI thread, and every report that remains is about our code.

#include <QAccessible>
#include <QRunnable>
#include <QThreadPool>

#include <functional>

void QThreadPool::start(QRunnable* runnable, int) {
  if (runnable == nullptr) return;
  const bool autoDelete = runnable->autoDelete();
  runnable->run();
  if (autoDelete) delete runnable;
}

void QThreadPool::start(std::function<void()> functionToRun, int) {
  if (functionToRun) functionToRun();
}

bool QThreadPool::tryStart(QRunnable* runnable) {
  start(runnable, 0);
  return true;
}

bool QThreadPool::tryStart(std::function<void()> functionToRun) {
  start(std::move(functionToRun), 0);
  return true;
}


bool QAccessible::isActive() { return false; }

void QAccessible::updateAccessibility(QAccessibleEvent*) {}

namespace {
void KeepRootObject(QObject*) {}
const bool kRootHandler = (QAccessible::installRootObjectHandler(&KeepRootObject), true);
}  // namespace
