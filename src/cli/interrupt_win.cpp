#include "cli/interrupt.h"

#include <windows.h>

#include <mutex>

namespace mirevo::cli {
namespace {

std::mutex g_mu;
base::CancelFunc* g_cancel = nullptr;  // guarded by g_mu; the live scope's cancel function

// Runs on a thread the system creates for the console event, so cancelling here is safe.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(g_mu);
  if (!g_cancel) return FALSE;
  (*g_cancel)();
  return TRUE;
}

}  // namespace

struct InterruptScope::Impl {};

InterruptScope::InterruptScope(const base::Context& parent) : scope_(base::WithCancel(parent)) {
  {
    std::lock_guard lock(g_mu);
    g_cancel = &scope_.second;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptScope::~InterruptScope() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(g_mu);
  g_cancel = nullptr;
}

}  // namespace mirevo::cli
