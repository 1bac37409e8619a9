// The proxy's fixed texts. The Chinese texts are GBK (code page 936) bytes,
// written as escapes so that no source encoding can change them.
#ifndef MPROXY_COMMON_TEXTS_H_
#define MPROXY_COMMON_TEXTS_H_

namespace mproxy {

inline constexpr char kServiceId[] = "mproxy";
inline constexpr int kVersion = 20080302;

// "管理代理忙，缓存空间已满": the management proxy is busy, its buffer
// space is full (24 bytes; the comma is the full-width A3 AC).
inline constexpr char kBusyText[] =
    "\xB9\xDC\xC0\xED\xB4\xFA\xC0\xED\xC3\xA6\xA3\xAC\xBB\xBA\xB4\xE6\xBF\xD5\xBC\xE4\xD2\xD1\xC2\xFA";
// "管理请求报文为空": the management request packet is empty (16 bytes).
inline constexpr char kEmptyPacketText[] = "\xB9\xDC\xC0\xED\xC7\xEB\xC7\xF3\xB1\xA8\xCE\xC4\xCE\xAA\xBF\xD5";
// "其他异常": other exception (8 bytes).
inline constexpr char kOtherExceptionText[] = "\xC6\xE4\xCB\xFB\xD2\xEC\xB3\xA3";

inline constexpr char kLocalHandlerSource[] = "CLocalThread::_HandleReq";
inline constexpr char kRemoteHandlerSource[] = "CMProxy::HandleRemoteReq";
inline constexpr int kExceptionLogCode = 28000;
// The local channel could not be set up (its pipe, its directory).
inline constexpr char kPipeThreadSource[] = "CReceiveThread::Run";
inline constexpr int kPipeLogCode = 28001;

}  // namespace mproxy

#endif  // MPROXY_COMMON_TEXTS_H_
