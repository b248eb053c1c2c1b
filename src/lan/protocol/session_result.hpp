// How a database session ended, as the handshake and the loop report it to
// the local network service. The numbers are fixed: the service's log words
// and peer states follow them.
#pragma once

namespace tamrelsafe::lan {

enum class SessionResult : int {
    synchronised = 0,         // a package went across and was merged; digests exchanged
    up_to_date = 1,           // the digests agreed; no package went across
    other_key = 2,            // handshake only: the peer uses another database key
    refused = 3,              // broken or malformed message, wrong Hello, refused peer, failed handshake check
    this_device_removed = 4,  // after a merge, or by the peer's accepted removal notice
    notice_delivered = 5,     // the removal notice was sent (initiator)
    package_unreadable = 6,   // the package this side asked for opened, but did not replace this database's passphrase
    ended = 7,                // connection ended or timed out, a send failed, a refusal, or no package to give
};

}  // namespace tamrelsafe::lan
