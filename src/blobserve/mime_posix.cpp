#include "blobserve/mime.h"

#include "base/file.h"

namespace mirevo::blobserve {

const MimeTable& MimeTable::System() {
  static const MimeTable table = [] {
    MimeTable t = BuiltIn();
    // The system's registrations win over the built-in ones; without the file the built-in
    // table is all there is.
    if (auto text = base::ReadFile("/etc/mime.types")) t.AddMimeTypes(*text);
    return t;
  }();
  return table;
}

}  // namespace mirevo::blobserve
