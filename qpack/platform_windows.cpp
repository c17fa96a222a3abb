#include <windows.h>
#include <sddl.h>

#include <string>
#include <system_error>

#include "qpack/platform.h"

namespace qpack::platform {

namespace {

qio::Error LastError(const char* what, const std::string& path) {
  std::error_code code(static_cast<int>(GetLastError()), std::system_category());
  return qio::Error::FromCode(code, what, path);
}

// The SID of the user this process runs as, in its "S-1-5-..." form.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring sid;
  wchar_t* text = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// OwnerOnlySddl as a security descriptor, freed with LocalFree.
PSECURITY_DESCRIPTOR OwnerOnlyDescriptor() {
  std::wstring sddl = OwnerOnlySddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

}  // namespace

// A protected access list ("P": nothing inherited from the folder) with one
// entry that allows the current user everything: the counterpart of 0600.
std::wstring OwnerOnlySddl() {
  std::wstring sid = CurrentUserSid();
  return sid.empty() ? L"" : L"D:P(A;;FA;;;" + sid + L")";
}

qio::Result<qio::File> CreateNew(const std::string& path, bool owner_only) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (owner_only) {
    attributes.lpSecurityDescriptor = OwnerOnlyDescriptor();
    // A secret is never written with the folder's permissions instead.
    if (attributes.lpSecurityDescriptor == nullptr) return LastError("protect", path);
  }
  HANDLE handle = CreateFileW(qio::NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  qio::Error err = handle == INVALID_HANDLE_VALUE ? LastError("create", path) : qio::Error();
  if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
  if (!err.ok()) return err;
  return qio::File(reinterpret_cast<qio::File::Handle>(handle));
}

}  // namespace qpack::platform
