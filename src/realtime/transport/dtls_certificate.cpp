#include "realtime/transport/dtls_certificate.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace realtime::detail {
namespace {

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* value) const {
        Free(value);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Memory = std::unique_ptr<BIO, Freer<BIO_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BN_free>>;

constexpr long daySeconds = 24L * 60 * 60;

bool setSerial(X509* certificate) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    serial[0] &= 0x7f;  // positive
    Number number(BN_bin2bn(serial, sizeof serial, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
}

std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "sha-256 ";
    for (unsigned int i = 0; i < size; ++i) {
        if (i) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

DtlsCertificate makeCertificate() {
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    Memory pem(BIO_new(BIO_s_mem()));
    const auto* commonName = reinterpret_cast<const unsigned char*>("kestro");
    X509_NAME* name = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
    // Valid from a day back, for a peer whose clock is behind ours, for a year: WebRTC peers
    // check the fingerprint, not the dates, but a process may run for months.
    bool made = key && name && pem && setSerial(certificate.get()) &&
                X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -daySeconds) &&
                X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365 * daySeconds) &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) == 1 &&
                X509_set_issuer_name(certificate.get(), name) == 1 &&
                X509_set_pubkey(certificate.get(), key.get()) == 1 &&
                X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0 &&
                PEM_write_bio_X509(pem.get(), certificate.get()) == 1 &&
                PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    DtlsCertificate result;
    if (made) result.fingerprint = fingerprintOf(certificate.get());
    if (result.fingerprint.empty()) throw std::runtime_error("The DTLS certificate could not be made");
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);
    result.pem.assign(data, size > 0 ? static_cast<std::size_t>(size) : 0);
    return result;
}

// webrtcbin makes a DTLS transport with the first offer, each with a decoder that holds the
// certificate; the decoder is given ours when it joins webrtcbin, before it starts (its encoder
// takes the decoder's DTLS connection as it starts, and a certificate given later would leave the
// two with different connections).
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "dtlssrtpdec") return;
    g_object_set(element, "pem", dtlsCertificate().pem.c_str(), nullptr);
}

// Gives every "fingerprint" attribute of one attribute list (the session's or a media's) `value`.
template <auto count, auto get, auto replace, class Owner>
void replaceFingerprints(Owner* owner, const std::string& value) {
    for (guint a = 0; a < count(owner); ++a) {
        const GstSDPAttribute* attribute = get(owner, a);
        if (!attribute->key || std::string_view(attribute->key) != "fingerprint") continue;
        GstSDPAttribute ours;
        gst_sdp_attribute_set(&ours, "fingerprint", value.c_str());
        replace(owner, a, &ours);
    }
}

}  // namespace

const DtlsCertificate& dtlsCertificate() {
    static const DtlsCertificate certificate = makeCertificate();
    return certificate;
}

void useDtlsCertificate(GstElement* webrtcbin) {
    dtlsCertificate();
    g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);
}

void showDtlsCertificate(GstSDPMessage* offer) {
    const std::string& fingerprint = dtlsCertificate().fingerprint;
    replaceFingerprints<gst_sdp_message_attributes_len, gst_sdp_message_get_attribute,
                        gst_sdp_message_replace_attribute>(offer, fingerprint);
    for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, m));
        replaceFingerprints<gst_sdp_media_attributes_len, gst_sdp_media_get_attribute, gst_sdp_media_replace_attribute>(
            media, fingerprint);
    }
}

}  // namespace realtime::detail
