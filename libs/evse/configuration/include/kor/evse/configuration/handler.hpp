#pragma once

// The wallbox driver's configuration file: the list of configured wallboxes
// and its identity, loaded at start, stored whenever the list really changed,
// and published as one retained description record (GCR) per wallbox on
// "gdr/local/config/<manufacturer>/evse".

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kor/evse/configuration/records.hpp"

namespace kor::mqtt {
class Client;
}
namespace kor::notification {
class Client;
}

namespace kor::evse::configuration {

using UUIDSet = std::set<std::string, std::less<>>;

// Every operation may be called from any thread. Destroying the handler
// writes the file when it does not hold the current list (it was missing or
// kept aside at start, or a write failed since). A file that exists but could
// not be read at start is never written in that run.
class Handler {
public:
    virtual ~Handler() = default;

    // The current list and its uuid.
    virtual Config GetConfig() const = 0;
    // Offers the list of all wallboxes (its uuid is ignored). When it differs
    // from the stored one (HasConfigChanged), it gets a new uuid, is stored,
    // written and handed to the publisher; otherwise nothing happens. A failed
    // write is logged and notified; the new list is kept all the same. Never
    // waits for the broker.
    virtual void SetConfig(Config cfg) = 0;
    // Whether the list read at start names every configured wallbox: the
    // file was read and decoded whole, and no copy of an earlier file whose
    // content did not decode ("<path>.bad", "<path>.bad.1", ...) lies beside
    // it, which may name wallboxes the list lacks. A missing file is no
    // list (it may have been moved, or be looked for in the wrong
    // directory), and neither is the empty list without identity that the
    // end of such a run writes. Changes since do not alter it. Data kept
    // elsewhere for wallboxes that are merely absent from an incomplete list
    // must stay.
    virtual bool ListIsComplete() const = 0;
    // Leaves the records of these uuids out of the published descriptions:
    // wallboxes the registry refused at start, which stay in the list and the
    // file but would be announced to the charging controller without ever
    // sending values. Publishes the list without them.
    virtual void Withhold(UUIDSet uuids) = 0;
    // Has the list published again when its last publish failed, or when the
    // broker has accepted a new connection since (a broker restarted without
    // persistence has lost the retained records). The registry calls it at
    // every poll. Never waits: the records are published, and their
    // acknowledgement awaited (bounded by the client), on a thread of the
    // handler's own that runs only while the broker lacks the current list.
    virtual void PublishIfDue() = 0;
};

// Reads the file (a missing file gives an empty list; one whose content does
// not decode is kept aside (config::KeepAside) with an error line and the
// handler goes on with what could be decoded; one that cannot be opened or
// read is left in place with an error line, the handler goes on with an empty
// list, and changes are then kept but not written: logged and notified as a
// failed write). The list is first published by the first call of Withhold,
// PublishIfDue or SetConfig, once the registry has judged the stored
// wallboxes; a publish that fails is repeated by PublishIfDue. Destroying the
// handler waits for a publish in flight (bounded by the client's
// acknowledgement bound). Both clients must outlive the handler.
std::unique_ptr<Handler> NewHandler(std::string path, notification::Client& notificationClient,
                                    mqtt::Client& mqttClient, std::string manufacturer);

// True when the lists differ in length, or when some record of the old list
// has none in the new list with the same uuid, label, ip, slave address and
// interface (in any position). Change time and phase rotation do not count.
bool HasConfigChanged(const std::vector<EVSEConfig>& oldList,
                      const std::vector<EVSEConfig>& newList);

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();

}  // namespace kor::evse::configuration
