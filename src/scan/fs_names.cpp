// Pure descriptions of platform facts, compiled on every system so they are tested everywhere.

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/platform.h"

namespace mirevo::scan {

const base::Error& ErrChanged() {
  static const base::Error e = base::Error::Sentinel("changed while it was being scanned");
  return e;
}

std::string_view kernelFSName(std::int64_t fs_type) {
  // Magic numbers of <linux/magic.h>, compared on their 32 bits (f_type is signed on some
  // systems). devtmpfs reports tmpfs's number and cannot be told apart; it holds device nodes,
  // which are never opened.
  struct fs {
    std::uint32_t magic;
    std::string_view name;
  };
  static constexpr fs kKernel[] = {
      {0x9fa0, "proc"},         {0x62656572, "sysfs"},       {0x1cd1, "devpts"},
      {0x27e0eb, "cgroup"},     {0x63677270, "cgroup2"},     {0x64626720, "debugfs"},
      {0x74726163, "tracefs"},  {0x73636673, "securityfs"},  {0xcafe4a11, "bpf"},
      {0x62656570, "configfs"}, {0x19800202, "mqueue"},      {0x958458f6, "hugetlbfs"},
      {0x6165676c, "pstore"},   {0xde5e81e4, "efivarfs"},    {0xf97cff8c, "selinuxfs"},
      {0x43415d53, "smackfs"},  {0x42494e4d, "binfmt_misc"}, {0x65735543, "fusectl"},
      {0x6e736673, "nsfs"},     {0x67596969, "rpc_pipefs"},
  };
  const auto t = static_cast<std::uint32_t>(fs_type);
  for (const fs& k : kKernel) {
    if (k.magic == t) return k.name;
  }
  return {};
}

}  // namespace mirevo::scan
