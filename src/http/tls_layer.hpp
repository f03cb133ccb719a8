#pragma once
// TLS straight on a connection's socket with OpenSSL (see socket_stream.hpp for why).
#include <memory>

#include "http/socket_stream.hpp"

namespace tc::http::transport {

// Takes over the TCP stream and the context's reference.
std::unique_ptr<SocketStream::Layer> make_tls_layer(beast::tcp_stream&& tcp, ssl_ctx_st* context);

}  // namespace tc::http::transport
