#pragma once

#include "p2p/endpoint.h"

#include <gnutls/gnutls.h>

namespace p2p {

struct SecretKey::State {
    NodeId id;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;

    ~State();
};

// Checks the peer's certificate during a handshake: it must carry an
// Ed25519 key, which becomes the connection's remote node id (and must be
// the dialled one on the client side). Installed on every credential.
int verify_peer_certificate(gnutls_session_t session);

} // namespace p2p
