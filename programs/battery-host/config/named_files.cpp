#include "programs/battery-host/config/named_files.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "programs/battery-host/support/text_format.h"

namespace {

// Where a path is missing: below a folder that is not there, or below a file.
bool IsMissing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

std::string Because(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// What an ELF header tells of the machine a file is for, and of its type.
struct ElfIdentity {
  unsigned char word_size = 0;   // EI_CLASS
  unsigned char byte_order = 0;  // EI_DATA
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
};

// e_type and e_machine follow e_ident in both the 32- and the 64-bit header.
constexpr std::size_t kIdentityBytes = EI_NIDENT + 2 * sizeof(std::uint16_t);

std::optional<ElfIdentity> ReadElfIdentity(int fd) {
  unsigned char header[kIdentityBytes];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  ElfIdentity identity{header[EI_CLASS], header[EI_DATA], 0, 0};
  // In the file's byte order, which is this machine's whenever the two are compared.
  std::memcpy(&identity.type, header + EI_NIDENT, sizeof identity.type);
  std::memcpy(&identity.machine, header + EI_NIDENT + sizeof identity.type,
              sizeof identity.machine);
  return identity;
}

const std::optional<ElfIdentity>& OwnIdentity() {
  static const std::optional<ElfIdentity> own = [] {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::optional<ElfIdentity>();
    auto identity = ReadElfIdentity(fd);
    ::close(fd);
    return identity;
  }();
  return own;
}

bool SameMachine(const ElfIdentity& a, const ElfIdentity& b) {
  return a.word_size == b.word_size && a.byte_order == b.byte_order && a.machine == b.machine;
}

std::string ElfTypeName(std::uint16_t type) {
  static const std::pair<std::uint16_t, const char*> kTypes[] = {
      {ET_REL, "an object file"}, {ET_EXEC, "an executable"}, {ET_CORE, "a core dump"}};
  for (const auto& [known, name] : kTypes) {
    if (type == known) return name;
  }
  return "an ELF file of type " + std::to_string(type);
}

std::optional<std::string> OpenedLibraryProblem(const std::string& path, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Because(path, errno);
  if (!S_ISREG(info.st_mode)) {
    return path + " is " + host_text::FileKind(info.st_mode) + ", not a shared library";
  }
  const auto identity = ReadElfIdentity(fd);
  if (!identity) return path + " is not a shared library (no ELF header)";
  const auto& own = OwnIdentity();
  if (own && !SameMachine(*identity, *own)) {
    return path + " is built for another machine than battery-host";
  }
  if (identity->type != ET_DYN) {
    return path + " is " + ElfTypeName(identity->type) + ", not a shared library";
  }
  return std::nullopt;
}

// Every label of a PEM kind ends in one of these ("PRIVATE KEY" covers the
// EC, RSA and encrypted keys, "CERTIFICATE" the trusted ones).
struct PemLabel {
  PemKind kind;
  std::string_view label_end;
  const char* lacking;
};
constexpr PemLabel kPemLabels[] = {
    {PemKind::kCertificate, "CERTIFICATE",
     "holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
    {PemKind::kPrivateKey, "PRIVATE KEY", "holds no PEM private key (-----BEGIN PRIVATE KEY-----)"},
};

// Whether `text` has a whole block whose label ends in `label_end`.
bool HasPemBlock(const std::string& text, std::string_view label_end) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  for (std::size_t at = text.find(kBegin); at != std::string::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t label_at = at + kBegin.size();
    const std::size_t label_stop = text.find(kDashes, label_at);
    if (label_stop == std::string::npos) return false;
    const std::string_view label(text.data() + label_at, label_stop - label_at);
    const bool fits = label.size() >= label_end.size() &&
                      label.substr(label.size() - label_end.size()) == label_end;
    if (fits && text.find("-----END " + std::string(label) + kDashes.data(), label_stop) !=
                    std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> PemProblem(const std::string& path, PemKind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot be read";
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const PemLabel& label : kPemLabels) {
    if (label.kind == kind && !HasPemBlock(text, label.label_end)) {
      return path + ": " + label.lacking;
    }
  }
  return std::nullopt;
}

std::optional<std::string> SharedLibraryProblem(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Because(path, errno);
  auto problem = OpenedLibraryProblem(path, fd);
  ::close(fd);
  return problem;
}

std::optional<std::string> AppendFileProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) return std::nullopt;
    return path + " is " + host_text::FileKind(info.st_mode) + ", not a regular file";
  }
  const int error = errno;
  if (!IsMissing(error)) return Because(path, error);
  const std::filesystem::path given(path);
  const std::string folder = given.has_parent_path() ? given.parent_path().string() : ".";
  if (::stat(folder.c_str(), &info) != 0) {
    const int folder_error = errno;
    return path + ": its folder " + Because(folder, folder_error);
  }
  if (S_ISDIR(info.st_mode)) return std::nullopt;
  return path + ": its folder " + folder + " is " + host_text::FileKind(info.st_mode);
}

std::optional<std::string> DirectoryProblem(const std::string& path) {
  std::filesystem::path existing(path);
  struct stat info {};
  while (::stat(existing.c_str(), &info) != 0) {
    const int error = errno;
    if (!IsMissing(error)) return Because(existing.string(), error);
    // A relative path's first part is made in the working folder.
    if (!existing.has_parent_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  if (S_ISDIR(info.st_mode)) return std::nullopt;
  const char* kind = host_text::FileKind(info.st_mode);
  if (existing == path) return path + " is " + kind + ", not a directory";
  return path + " cannot be made: " + existing.string() + " is " + kind;
}
