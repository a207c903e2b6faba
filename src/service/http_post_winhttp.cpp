// THttpClient through WinHTTP. The client keeps one session and one connection handle for its
// collector; WinHTTP pools the session's connections, so a post goes on the connection the one
// before it left open (keep-alive) while the server keeps it. A request is opened for each post
// and closed when it ends. For https the system's certificate checks stay on (no
// SECURITY_FLAG_IGNORE_*) and only TLS 1.2 or later is offered.
//
// A blocking WinHTTP call cannot be cut short safely (only asynchronous requests may be closed
// while they run), so the exchange runs on a thread of its own that owns copies of what it sends
// and a share of the handles, and the caller waits for it while it looks at the abort flag: an
// abort returns at once and leaves the handles to the abandoned exchange (the client opens new
// ones for a later post), which ends by its own time-outs (what it delivered meanwhile is offered
// again, as after any failed post: at least once).
#include "service/http_post.h"
#include "tools/windows.h"
// After the gateway:
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using oskel::win::Utf8ToWide;

struct TInternetTraits {
  using Value = HINTERNET;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::WinHttpCloseHandle(v); }
};
using TInternet = oskel::win::TOwned<TInternetTraits>;

struct TCertStoreTraits {
  using Value = HCERTSTORE;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::CertCloseStore(v, 0); }
};
struct TCertTraits {
  using Value = PCCERT_CONTEXT;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::CertFreeCertificateContext(v); }
};
using TCert = oskel::win::TOwned<TCertTraits>;

// The certificate whose SHA-1 thumbprint is `thumbprint` (40 hex digits) in the machine's
// personal store (LocalMachine\My), where a service's client certificates are installed; "" or
// why not, in one line. The context keeps what it needs after the store is closed.
std::string FindMachineCertificate(const std::string& thumbprint, TCert* out) {
  const std::string what = "upload_client_cert_thumbprint " + thumbprint + ": ";
  BYTE hash[20];
  if (thumbprint.size() != 2 * sizeof hash) return what + "not 40 hex digits";
  for (size_t i = 0; i < sizeof hash; ++i) {
    hash[i] = static_cast<BYTE>(std::stoi(thumbprint.substr(2 * i, 2), nullptr, 16));
  }
  oskel::win::TOwned<TCertStoreTraits> store(::CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      L"MY"));
  const std::string none = what + "no such certificate in the machine's store LocalMachine\\My";
  if (!store) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return none;  // no such store: it holds no certificate
    return what + "the machine's certificate store LocalMachine\\My cannot be opened: " +
           oskel::win::Win32ErrorText(code);
  }
  CRYPT_HASH_BLOB blob{sizeof hash, hash};
  out->reset(::CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                          CERT_FIND_HASH, &blob, nullptr));
  return *out ? "" : none;
}

// The reply body is not read by the upload; this much is kept for diagnostics.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// The texts of the WinHTTP errors an upload meets, for a system whose winhttp.dll carries no
// message table (wine's), in the words of Windows' own.
const char* KnownWinHttpText(DWORD code) {
  static const struct {
    DWORD code;
    const char* text;
  } kTexts[] = {
      {ERROR_WINHTTP_OUT_OF_HANDLES, "No more handles could be generated at this time"},
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred in the Microsoft Windows HTTP Services"},
      {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_SHUTDOWN, "The Microsoft Windows HTTP Services are shutting down"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR,
       "The connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_RESEND_REQUEST, "The request must be resent"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "The server's certificate is expired or not yet valid"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "The host name in the server's certificate is invalid or does not match"},
      {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "The server requires a client certificate"},
      {ERROR_WINHTTP_SECURE_INVALID_CA,
       "The server's certificate was issued by an untrusted certificate authority"},
      {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "The certificate's revocation could not be checked"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
       "The server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
      {ERROR_WINHTTP_SECURE_INVALID_CERT, "The server's certificate is invalid"},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The server's certificate has been revoked"},
      {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
      {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE,
       "The server's certificate is not valid for the requested usage"},
  };
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return nullptr;
}

// "<step>: <message> (error <code>)"; WinHTTP's own codes (12xxx) take their text from
// winhttp.dll's message table, else from the table above.
std::string WinHttpError(const std::string& step, DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) {
    return step + ": " + oskel::win::Win32ErrorText(code);
  }
  std::string text = oskel::win::Win32ErrorMessage(code, ::GetModuleHandleW(L"winhttp.dll"));
  if (text == "unknown error") {
    if (const char* known = KnownWinHttpText(code)) text = known;
  }
  return step + ": " + text + " (error " + std::to_string(code) + ")";
}

TRestResult Failure(std::string error, long status = 0) {
  TRestResult r;
  r.ok = false;
  r.status = status;
  r.error = std::move(error);
  return r;
}

int Milliseconds(long ms) { return ms <= 0 ? 0 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms)); }

struct TTarget {
  std::wstring host;
  std::wstring path;  // path and query
  INTERNET_PORT port = 0;
  bool secure = false;
};

bool CrackUrl(const std::string& url, TTarget* target, std::string* error) {
  std::wstring wide = Utf8ToWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() ||
      !::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    *error = "bad collector URL \"" + url + "\": give http://host:port/path or https://...";
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    *error = "bad collector URL \"" + url + "\": only http and https are supported";
    return false;
  }
  target->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target->host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target->port = parts.nPort;
  target->path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr)
    target->path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target->path.empty()) target->path = L"/";
  if (target->host.empty()) {
    *error = "bad collector URL \"" + url + "\": no host";
    return false;
  }
  return true;
}

// TLS 1.3 where the system has it; systems that do not know the flag refuse the whole set, so
// TLS 1.2 alone is the fallback.
bool RequireModernTls(HINTERNET session) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    return true;
  }
  protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  return ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
}

std::string ReadReply(HINTERNET request) {
  std::string body;
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available) || available == 0) break;
    size_t room = kMaxReplyBytes - body.size();
    if (room == 0) break;
    DWORD want = static_cast<DWORD>(available < room ? available : room);
    size_t at = body.size();
    body.resize(at + want);
    DWORD got = 0;
    if (!::WinHttpReadData(request, body.data() + at, want, &got)) {
      body.resize(at);
      break;
    }
    body.resize(at + got);
    if (got == 0) break;
  }
  return body;
}

// How often the caller looks at the abort flag while the exchange runs.
constexpr auto kAbortCheck = std::chrono::milliseconds(50);

}  // namespace

// The session and the connection handle of one client, for the collector `url` with the time-outs
// of its settings; made by the first post (and again after an abort or for another URL).
struct THttpClient::RState {
  std::string url;
  TInternet session;
  TInternet connection;
  TCert client_cert;  // found by its thumbprint at the first post that needs it
};

namespace {

// Opens what `state` lacks for a post to `url`; "" or why it failed.
std::string Connect(THttpClient::RState& state, const std::string& url, const TTarget& target,
                    const TRestSettings& settings) {
  if (state.connection && state.url == url) return "";
  state.connection.reset();
  state.session.reset();
  state.url = url;
  state.session.reset(::WinHttpOpen(L"Oskel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!state.session) return WinHttpError("WinHttpOpen", ::GetLastError());
  const int connect_ms = Milliseconds(settings.connect_timeout_ms);
  const int read_ms = Milliseconds(settings.read_timeout_ms);
  if (!::WinHttpSetTimeouts(state.session.get(), connect_ms, connect_ms, read_ms, read_ms)) {
    return WinHttpError("WinHttpSetTimeouts", ::GetLastError());
  }
  if (target.secure && !RequireModernTls(state.session.get())) {
    return WinHttpError("TLS 1.2 is not available", ::GetLastError());
  }
  state.connection.reset(
      ::WinHttpConnect(state.session.get(), target.host.c_str(), target.port, 0));
  if (!state.connection) return WinHttpError("cannot reach " + url, ::GetLastError());
  return "";
}

TRestResult Exchange(THttpClient::RState& state, const std::string& url, const std::string& body,
                     const TRestSettings& settings) {
  TTarget target;
  std::string error;
  if (!CrackUrl(url, &target, &error)) return Failure(error);
  if (body.size() > MAXDWORD) return Failure("the request body is too large");
  error = Connect(state, url, target, settings);
  if (!error.empty()) {
    state.connection.reset();  // made again by the next post
    return Failure(error);
  }
  if (!settings.client_cert_thumbprint.empty() && !state.client_cert) {
    error = FindMachineCertificate(settings.client_cert_thumbprint, &state.client_cert);
    if (!error.empty()) return Failure(error);
  }
  const int read_ms = Milliseconds(settings.read_timeout_ms);

  TInternet request(::WinHttpOpenRequest(state.connection.get(), L"POST", target.path.c_str(),
                                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return Failure(WinHttpError("WinHttpOpenRequest", ::GetLastError()));
  // A redirect would repeat the POST elsewhere or turn it into a GET without the body: it counts
  // as a failed post, so the batch is offered again.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                     sizeof no_redirects);
  // The wait for the answer's headers has a time-out of its own (90 s on Windows, none in wine):
  // it is the read time-out too.
  DWORD response_ms = static_cast<DWORD>(read_ms);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                     sizeof response_ms);

  // Offered when the collector asks for one during the handshake (mutual TLS).
  if (target.secure && state.client_cert &&
      !::WinHttpSetOption(request.get(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                          const_cast<CERT_CONTEXT*>(state.client_cert.get()),
                          sizeof(CERT_CONTEXT))) {
    return Failure(WinHttpError("cannot present the client certificate", ::GetLastError()));
  }
  // The token is checked for header-safe characters when it is read (ReadUploadToken).
  std::wstring headers = L"Content-Type: application/json\r\n";
  if (!settings.bearer_token.empty()) {
    headers += L"Authorization: Bearer " + Utf8ToWide(settings.bearer_token) + L"\r\n";
  }
  const DWORD length = static_cast<DWORD>(body.size());
  if (!::WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1L),
                            length == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            length, length, 0)) {
    return Failure(WinHttpError("cannot post to " + url, ::GetLastError()));
  }
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
    return Failure(WinHttpError("no answer from " + url, ::GetLastError()));
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return Failure(WinHttpError("no status in the answer from " + url, ::GetLastError()));
  }
  TRestResult r;
  r.status = static_cast<long>(status);
  r.body = ReadReply(request.get());
  r.ok = status >= 200 && status <= 299;
  if (!r.ok) r.error = "the collector answered HTTP " + std::to_string(status);
  return r;
}

// What the exchange's thread and its caller share; the last of the two frees it.
struct RExchange {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  TRestResult result;
};

}  // namespace

THttpClient::THttpClient() = default;
THttpClient::~THttpClient() = default;

TRestResult THttpClient::Post(const std::string& url, const std::string& body,
                              const TRestSettings& settings, const std::atomic<bool>& abort) {
  if (abort) return Failure(kAbortedText);
  if (!state_) state_ = std::make_shared<RState>();
  std::shared_ptr<RState> state = state_;
  auto shared = std::make_shared<RExchange>();
  try {
    std::thread([shared, state, url, body, settings] {
      TRestResult r = Exchange(*state, url, body, settings);
      std::lock_guard<std::mutex> g(shared->mu);
      shared->result = std::move(r);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the call cannot be cut short.
    return Exchange(*state, url, body, settings);
  }
  std::unique_lock<std::mutex> l(shared->mu);
  while (!shared->done_cv.wait_for(l, kAbortCheck, [&] { return shared->done; })) {
    if (abort) {
      state_.reset();  // the abandoned exchange still uses these handles
      return Failure(kAbortedText);
    }
  }
  return shared->result;
}
