// The Authenticode signer of a file through WinTrust. The verification state that the first
// WinVerifyTrust call opens is closed by a second call on every path, or the system keeps it.
#include "tools/windows.h"
// After the gateway, in this order (wintrust.h needs wincrypt.h):
// clang-format off
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include "tools/Utools.h"

namespace {

// Calls WinVerifyTrust again with WTD_STATEACTION_CLOSE when it goes out of scope.
class TVerifyState {
 public:
  TVerifyState(GUID* action, WINTRUST_DATA* data) : action_(action), data_(data) {}
  ~TVerifyState() {
    data_->dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(nullptr, action_, data_);
  }
  TVerifyState(const TVerifyState&) = delete;
  TVerifyState& operator=(const TVerifyState&) = delete;

 private:
  GUID* action_;
  WINTRUST_DATA* data_;
};

// The simple display name of the first signer's certificate; "none" when a piece is missing.
std::string SignerName(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return "none";
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) {
    return "none";
  }
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;  // the signing certificate
  if (cert == nullptr) return "none";
  // A certificate that yields no name gives "", not "none": it is signed.
  DWORD length = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (length <= 1) return "";
  std::wstring name(length, L'\0');
  ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
  name.resize(wcsnlen(name.c_str(), name.size()));
  return oskel::win::WideToUtf8(name);
}

}  // namespace

std::string Ttools::GetFileSigner(const std::string& filename) {
  try {
    std::wstring path = oskel::win::Utf8ToWide(filename);
    if (path.empty()) return "none";
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    LONG status = ::WinVerifyTrust(nullptr, &action, &data);
    TVerifyState close(&action, &data);
    if (status != 0) return "none";
    return SignerName(data.hWVTStateData);
  } catch (...) {
    return "none";
  }
}
