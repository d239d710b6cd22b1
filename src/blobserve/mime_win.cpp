/*
 * Builds the Windows table by laying the registry's content types over the built-in ones, once, on
 * the first call to System; later calls share that table.
 */
#include "blobserve/mime.h"

#include "base/win_util_win.h"

namespace mirevo::blobserve {

namespace {

// Every extension key of the classes root that registers a "Content Type".
void addRegistry(MimeTable& t) {
  HKEY root = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"", 0, KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS) {
    return;
  }
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Reset for each key, because the call overwrites the capacity with the length of the name.
    DWORD name_len = sizeof name / sizeof name[0];
    const LONG rc = ::RegEnumKeyExW(root, i, name, &name_len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // no extension is that long
    if (rc != ERROR_SUCCESS) break;
    if (name_len == 0 || name[0] != L'.') continue;
    wchar_t type[256];
    DWORD type_size = sizeof type;
    // RegGetValueW terminates the string, so it can be converted without its length. A missing,
    // non-string or overlong value skips the key.
    if (::RegGetValueW(root, name, L"Content Type", RRF_RT_REG_SZ, nullptr, type, &type_size) !=
        ERROR_SUCCESS) {
      continue;
    }
    t.Set(base::Narrow(std::wstring_view(name, name_len)), base::Narrow(type));
  }
  ::RegCloseKey(root);
}

}  // namespace

const MimeTable& MimeTable::System() {
  static const MimeTable table = [] {
    MimeTable t = BuiltIn();
    addRegistry(t);
    return t;
  }();
  return table;
}

}  // namespace mirevo::blobserve
