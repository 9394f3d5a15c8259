/* A test-only Bluetooth HAL module whose report thread outlives the program's
 * own teardown: it switches on and off (each state report sent from its own
 * thread) and offers nothing else, so every other operation entry is null.
 *
 * The report thread is started by the first init and runs until the process
 * ends. When the process begins to exit (an exit handler that the module
 * registers, which runs before the program's own exit-time destructors), the
 * thread starts calling the adapter state callback without pause, and the
 * handler returns only once that is under way: the calls go on through the
 * destruction of the program's statics. The module's destructor, which runs
 * after those, stops and joins the thread, as a module that stops its
 * threads from an exit-time destructor does. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bthal/hal.h"
#include "test_module.h"

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
/* All guarded by g_mutex. */
static const bt_callbacks_t* g_callbacks;
static int g_pending_state = -1; /* a state report to send, or -1 */
static int g_exiting;            /* the process has begun to exit */
static int g_stopping;           /* the module's destructor runs */
static long g_exit_calls;        /* callbacks made since exit began */
static int g_started;
static pthread_t g_thread;

static void* report_thread(void* unused) {
  (void)unused;
  pthread_mutex_lock(&g_mutex);
  for (;;) {
    while (!g_stopping && !g_exiting && g_pending_state < 0) {
      pthread_cond_wait(&g_changed, &g_mutex);
    }
    if (g_stopping) break;
    const bt_callbacks_t* callbacks = g_callbacks;
    int state = BT_STATE_OFF;
    if (g_pending_state >= 0) {
      state = g_pending_state;
      g_pending_state = -1;
    } else {
      ++g_exit_calls;
      pthread_cond_broadcast(&g_changed);
    }
    pthread_mutex_unlock(&g_mutex);
    callbacks->adapter_state_changed_cb((bt_state_t)state);
    pthread_mutex_lock(&g_mutex);
  }
  pthread_mutex_unlock(&g_mutex);
  return NULL;
}

/* Runs when exit begins, before the program's exit-time destructors: lets
 * the thread loose and waits until it is calling in. */
static void on_exit_begins(void) {
  pthread_mutex_lock(&g_mutex);
  g_exiting = 1;
  pthread_cond_broadcast(&g_changed);
  while (g_exit_calls < 100) pthread_cond_wait(&g_changed, &g_mutex);
  pthread_mutex_unlock(&g_mutex);
}

__attribute__((destructor)) static void stop_report_thread(void) {
  pthread_mutex_lock(&g_mutex);
  const int started = g_started;
  g_stopping = 1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  if (started) pthread_join(g_thread, NULL);
}

static bt_status_t init(const bt_callbacks_t* callbacks) {
  pthread_mutex_lock(&g_mutex);
  g_callbacks = callbacks;
  int ok = 1;
  if (!g_started) {
    ok = pthread_create(&g_thread, NULL, report_thread, NULL) == 0 &&
         atexit(on_exit_begins) == 0;
    g_started = ok;
  }
  pthread_mutex_unlock(&g_mutex);
  return ok ? BT_STATUS_SUCCESS : BT_STATUS_FAIL;
}

static bt_status_t report(int state) {
  pthread_mutex_lock(&g_mutex);
  g_pending_state = state;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  return BT_STATUS_SUCCESS;
}
static bt_status_t enable(bool guest_mode) {
  (void)guest_mode;
  return report(BT_STATE_ON);
}
static bt_status_t disable(void) { return report(BT_STATE_OFF); }
static void cleanup(void) {}
static const void* no_profile(const char* id) {
  (void)id;
  return NULL;
}
static bt_status_t callouts(const bt_os_callouts_t* c) {
  (void)c;
  return BT_STATUS_SUCCESS;
}

static const bt_interface_t kAdapter = {
    .size = sizeof(bt_interface_t),
    .init = init,
    .enable = enable,
    .disable = disable,
    .cleanup = cleanup,
    .get_profile_interface = no_profile,
    .set_os_callouts = callouts,
};

BT_TEST_MODULE("stack whose report thread calls in through exit", kAdapter)
