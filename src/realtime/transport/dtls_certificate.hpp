#pragma once
// The certificate this process shows WebRTC peers in the DTLS handshake.
//
// Left to itself, webrtcbin makes an RSA certificate, and a peer that offers only ECDHE-ECDSA
// suites (aiortc as the DTLS client, and current browsers' stacks by default) ends the handshake
// with "no shared cipher". Every connection therefore shows an ECDSA certificate on the P-256
// curve, as WebRTC peers do, made once per process.

#include <gst/sdp/sdp.h>

#include <string>

typedef struct _GstElement GstElement;

namespace realtime::detail {

struct DtlsCertificate {
    std::string pem;          // the certificate, then its private key
    std::string fingerprint;  // as SDP writes it: "sha-256 AB:CD:..."
};

// The process's certificate: self-signed ECDSA P-256, made on first use. Throws
// std::runtime_error when OpenSSL cannot make it.
const DtlsCertificate& dtlsCertificate();

// Gives the DTLS transports `webrtcbin` makes from now on the process's certificate. Call before
// the first offer: webrtcbin makes its transports with it. Throws as dtlsCertificate() does.
void useDtlsCertificate(GstElement* webrtcbin);

// Writes the fingerprint of the process's certificate into `offer`: webrtcbin writes the one of
// the certificate its transports were made with, before they are given ours.
void showDtlsCertificate(GstSDPMessage* offer);

}  // namespace realtime::detail
