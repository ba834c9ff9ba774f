#pragma once
// The engine's fixed conditions. Callers test these, never the texts. The compound ones (a condition that is
// also a case of a wider one) each have a sentinel of their own and a function that returns the error testing
// as both.

#include "core/base/error.h"
#include "core/transport/errors.h"

namespace quorl::engine {

inline constexpr base::Sentinel ErrPermanentSendFailure{"engine: permanent send failure"};
inline constexpr base::Sentinel ErrUnknownDevice{"engine: unknown device"};
inline constexpr base::Sentinel ErrUploadInProgress{"engine: attachment upload in progress"};
inline constexpr base::Sentinel ErrDeviceListChanging{"engine: device list kept changing"};
inline constexpr base::Sentinel ErrUndecryptable{"engine: undecryptable"};
inline constexpr base::Sentinel ErrMsgIDMismatch{"engine: envelope msg_id does not match content"};
// "engine: undecryptable: no sender key": a group message whose sender key is not here (yet); also tests as
// ErrUndecryptable.
inline constexpr base::Sentinel ErrNoSenderKey{"engine: undecryptable: no sender key"};

// "forbidden: verify recipient identity before sending": the rule that sends only to verified identities
// refused a recipient; also tests as base::ErrForbidden. Nothing but the person can change that, so the outbox
// drops a row it refuses rather than let it hold back the rows behind it.
inline constexpr base::Sentinel ErrUnverifiedRecipient{"forbidden: verify recipient identity before sending"};

// "invalid argument: wrong passphrase": also tests as base::ErrInvalidArgument.
inline constexpr base::Sentinel ErrWrongPassphrase{"invalid argument: wrong passphrase"};
// "transport: network error: offline": also tests as transport::ErrNetwork.
inline constexpr base::Sentinel ErrOffline{"transport: network error: offline"};
// "transport: network error: engine stopped": also tests as transport::ErrNetwork.
inline constexpr base::Sentinel ErrEngineStopped{"transport: network error: engine stopped"};

const base::Error& wrongPassphrase();
const base::Error& offline();
const base::Error& engineStopped();
const base::Error& noSenderKey();
const base::Error& unverifiedRecipient();

}  // namespace quorl::engine
