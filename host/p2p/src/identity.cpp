// Node identities, their certificates, and the text forms of addresses.
#include "internal.h"
#include "p2p/engine.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace p2p {

namespace {

// Lowercase digits indexed by nibble value. `to_text` emits only these, and `hex_value` accepts
// only these, so uppercase text never parses.
constexpr char kHex[] = "0123456789abcdef";

// Maps one lowercase hex digit to 0–15. Anything else, including 'A'–'F', gives -1, which
// `from_text` treats as a rejection.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Builds an error whose text is the caller's label, then ": ", then GnuTLS's message for the
// negative return code.
kavu::Error tls_error(std::string_view what, int rc) {
    return kavu::make_error(std::string(what) + ": " + gnutls_strerror(rc));
}

} // namespace

// Two characters per byte, high nibble first. For example, byte 0x3c becomes "3c". The result is
// always kNodeIdBytes * 2 characters long.
std::string NodeId::to_text() const {
    std::string out;
    out.reserve(kNodeIdBytes * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Inverse of `to_text`. The text must be exactly kNodeIdBytes * 2 lowercase hex characters. Any
// other length or any bad character yields nullopt, never a partly filled id. For example, the
// pair "a5" gives hi 10 and lo 5, so the byte is 0xa5.
std::optional<NodeId> NodeId::from_text(std::string_view text) {
    if (text.size() != kNodeIdBytes * 2)
        return std::nullopt;
    NodeId id;
    for (size_t i = 0; i < kNodeIdBytes; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

// Each handle is released only if it was set. A State dropped partway through `generate`,
// `from_pem` or `finish_key` therefore frees exactly what had been created so far.
SecretKey::State::~State() {
    if (credentials)
        gnutls_certificate_free_credentials(credentials);
    if (certificate)
        gnutls_x509_crt_deinit(certificate);
    if (key)
        gnutls_x509_privkey_deinit(key);
}

namespace {

// The node id and certificate of a key pair held in `state->key`.
kavu::Result<SecretKey> finish_key(std::shared_ptr<SecretKey::State> state);

} // namespace

// Creates a fresh Ed25519 private key, then lets `finish_key` derive the id, certificate and
// credentials. On any failure the shared State is dropped, and its destructor frees the handles
// already made.
kavu::Result<SecretKey> SecretKey::generate() {
    auto state = std::make_shared<State>();
    if (int rc = gnutls_x509_privkey_init(&state->key); rc < 0)
        return tls_error("key", rc);
    if (int rc = gnutls_x509_privkey_generate(state->key, GNUTLS_PK_EDDSA_ED25519, 0, 0); rc < 0)
        return tls_error("generate key", rc);
    return finish_key(std::move(state));
}

// Accepts only unencrypted PEM: no password is given, and GNUTLS_PKCS_PLAIN is set. Keys of any
// other algorithm are refused after import, so a node id is always derived from an Ed25519 key.
kavu::Result<SecretKey> SecretKey::from_pem(std::string_view pem) {
    auto state = std::make_shared<State>();
    if (int rc = gnutls_x509_privkey_init(&state->key); rc < 0)
        return tls_error("key", rc);
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
    if (int rc =
            gnutls_x509_privkey_import2(state->key, &in, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
        rc < 0)
        return tls_error("read key", rc);
    if (gnutls_x509_privkey_get_pk_algorithm(state->key) != GNUTLS_PK_EDDSA_ED25519)
        return kavu::make_error("read key: not an Ed25519 key");
    return finish_key(std::move(state));
}

// Writes unencrypted PKCS#8 PEM, a form `from_pem` reads back. A SecretKey with no state or no key
// gives a "no key" error.
kavu::Result<std::string> SecretKey::to_pem() const {
    if (!m_state || !m_state->key)
        return kavu::make_error("no key");
    gnutls_datum_t out{};
    if (int rc = gnutls_x509_privkey_export2_pkcs8(m_state->key, GNUTLS_X509_FMT_PEM, nullptr,
                                                   GNUTLS_PKCS_PLAIN, &out);
        rc < 0)
        return tls_error("export key", rc);
    // The text is copied into a std::string before the GnuTLS-allocated buffer is freed.
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

namespace {

// The node id is the raw public key GnuTLS returns in x. Both exported buffers are freed before
// the size check can return, so a wrong-sized key leaks nothing.
kavu::Result<SecretKey> finish_key(std::shared_ptr<SecretKey::State> state) {
    gnutls_datum_t x{}, y{};
    gnutls_ecc_curve_t curve{};
    if (int rc = gnutls_x509_privkey_export_ecc_raw(state->key, &curve, &x, &y, nullptr); rc < 0)
        return tls_error("export key", rc);
    bool sized = x.size == kNodeIdBytes;
    if (sized)
        std::copy(x.data, x.data + kNodeIdBytes, state->id.bytes.begin());
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (!sized)
        return kavu::make_error("export key: unexpected Ed25519 key size");

    // A self-signed certificate of the key; its subject names the node.
    gnutls_x509_crt_t crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&crt); rc < 0)
        return tls_error("certificate", rc);
    // The certificate is stored in the state before it is filled in, so every later failure path
    // frees it through the State destructor.
    state->certificate = crt;
    std::string cn = state->id.to_text();
    uint8_t serial[16];
    // A random 16-byte serial. Clearing the top bit of the first byte keeps the encoded integer
    // positive.
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;
    // Validity starts one day before now, so a peer whose clock runs up to a day behind still
    // treats the certificate as active. It ends 10 * 365 days after now.
    time_t now = time(nullptr);
    // Each step runs only while rc is still non-negative. The first failure skips the rest and is
    // reported under the single "sign certificate" label.
    int rc = gnutls_x509_crt_set_version(crt, 3);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_expiration_time(crt, now + 10L * 365 * 24 * 3600);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                           static_cast<unsigned>(cn.size()));
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key(crt, state->key);
    if (rc >= 0)
        rc = gnutls_x509_crt_sign2(crt, crt, state->key, GNUTLS_DIG_SHA512, 0);
    if (rc < 0)
        return tls_error("sign certificate", rc);

    if (rc = gnutls_certificate_allocate_credentials(&state->credentials); rc < 0)
        return tls_error("credentials", rc);
    // The credentials carry this certificate and key. Installing `verify_peer_certificate` means
    // every handshake using them checks the peer's certificate.
    if (rc = gnutls_certificate_set_x509_key(state->credentials, &crt, 1, state->key); rc < 0)
        return tls_error("credentials", rc);
    gnutls_certificate_set_verify_function(state->credentials, verify_peer_certificate);
    return SecretKey::adopt(std::move(state));
}

} // namespace

NodeId SecretKey::public_id() const {
    // An empty SecretKey yields a default-constructed NodeId.
    return m_state ? m_state->id : NodeId{};
}

// Writes {"id": hex, "addrs": [...]}, with each address a one-key object named by its kind. A
// Custom value is parsed back into JSON so it nests as an object rather than a string.
// nlohmann::json keeps object keys sorted, which is why "addrs" precedes "id" in the output.
std::string EndpointAddr::to_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const TransportAddr& a : addrs) {
        switch (a.kind) {
        case TransportAddr::Kind::Ip:
            list.push_back({{"Ip", a.value}});
            break;
        case TransportAddr::Kind::Relay:
            list.push_back({{"Relay", a.value}});
            break;
        case TransportAddr::Kind::Custom:
            list.push_back({{"Custom", nlohmann::json::parse(a.value, nullptr, false)}});
            break;
        }
    }
    nlohmann::json out = {{"id", id.to_text()}, {"addrs", std::move(list)}};
    return out.dump();
}

// Reads the `to_json` form and rejects the whole text on the first problem. Address order is kept.
// An Ip value must parse as a SocketAddr, and a Relay value may be any string. A Custom value must
// be an object with "id" and "data", and it is stored as its compact dump, which is what `to_json`
// parses again.
kavu::Result<EndpointAddr> EndpointAddr::from_json(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return kavu::make_error("endpoint address: not a JSON object");
    auto id = value.find("id");
    if (id == value.end() || !id->is_string())
        return kavu::make_error("endpoint address: missing \"id\"");
    auto node = NodeId::from_text(id->get<std::string>());
    if (!node)
        return kavu::make_error("endpoint address: \"id\" is not a node id");
    auto list = value.find("addrs");
    if (list == value.end() || !list->is_array())
        return kavu::make_error("endpoint address: missing \"addrs\"");
    EndpointAddr out{.id = *node, .addrs = {}};
    for (const nlohmann::json& entry : *list) {
        // An entry must have exactly one key, so {"Ip": ..., "Relay": ...} is refused rather than
        // half-read.
        if (!entry.is_object() || entry.size() != 1)
            return kavu::make_error("endpoint address: an address must be an object with one key");
        auto first = entry.begin();
        const std::string key = first.key();
        const nlohmann::json& inner = first.value();
        if (key == "Ip" && inner.is_string()) {
            // The SocketAddr is only used as a check; the original string is stored unchanged.
            if (!SocketAddr::from_text(inner.get<std::string>()))
                return kavu::make_error("endpoint address: bad socket address");
            out.addrs.push_back({TransportAddr::Kind::Ip, inner.get<std::string>()});
        } else if (key == "Relay" && inner.is_string()) {
            out.addrs.push_back({TransportAddr::Kind::Relay, inner.get<std::string>()});
        } else if (key == "Custom" && inner.is_object() && inner.contains("id") && inner.contains("data")) {
            out.addrs.push_back({TransportAddr::Kind::Custom, inner.dump()});
        } else {
            return kavu::make_error("endpoint address: unknown address \"" + key + "\"");
        }
    }
    return out;
}

} // namespace p2p
