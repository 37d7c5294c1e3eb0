// The remote-management exchange: the client reports a status pair, fetches
// the commands the administrator queued and acknowledges them by their ids.
// A command that cannot be read whole is skipped, told once per fetch and
// acknowledged when its id could be read: the commands behind it run, and it
// does not come back. The acknowledgement names the commands by their ids
// joined with "#", so only an id that is a plain number can be named in it:
// a command whose id is not (empty, "5#6") is skipped, told and never
// acknowledged, and the others are acknowledged and handed out as usual.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"
#include "connector/XmlParser.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

namespace Quovan {

namespace {

// Whether `rid` names one command in the acknowledgement: one or more
// digits, nothing else (the "#" that joins the ids never among them).
bool isAcknowledgeable(const std::string& rid) {
    if (rid.empty()) return false;
    for (const char c : rid)
        if (c < '0' || c > '9') return false;
    return true;
}

// The rid as a log line shows it: in quotes, cut after 64 bytes.
std::string shownRid(const std::string& rid) {
    const std::size_t shown = 64;
    return "\"" + rid.substr(0, shown) + (rid.size() > shown ? "...\"" : "\"");
}

}  // namespace

void QuovanConnector::setRmcClientAckPayload(std::string status, std::string message) {
    Platform::MutexLock lock(m_stateMutex);
    m_rmcClientStatus = std::move(status);
    m_rmcClientStatusMessage = std::move(message);
}

bool QuovanConnector::getRmcCommands(RecordList& commands, RecordList* unreadable) {
    Poco::Logger& log = Poco::Logger::get("root");
    return guardedCall("getRmcCommands", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().rmc);
        if (!isAuthenticated()) {
            log.error("getRmcCommands : Not authenticated. Cannot get rmc status");
            return false;
        }
        std::string status, message;
        {
            Platform::MutexLock lock(m_stateMutex);
            if (m_rmcClientStatus.empty()) {
                m_rmcClientStatus = "0";
                m_rmcClientStatusMessage = "No Issues Found";
            }
            status = m_rmcClientStatus;
            message = m_rmcClientStatusMessage;
        }
        std::string body;
        appendField(body, "remote_client_id", getSetting(RMC_CLIENT_ID));
        appendField(body, "remote_client_status", status);
        appendField(body, "remote_client_status_message", message);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createPostMessage(request, QUOVAN_GET_RMC_COMMANDS);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendForm(*session, request, body, response);
        const std::string reply = readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
        log.debug("getRmcCommands : " + maskSecretsInText(reply));
        QuovanXmlHandler handler(RMC_COMMAND_RECORD);
        RecordList read, skipped;
        handler.setRecordSink([&](Record& command) {
            auto kept = std::make_shared<Record>(std::move(command));
            const auto rid = kept->find(RMC_COMMAND_RID_KEY);
            const auto id = kept->find(RMC_COMMAND_ID_KEY);
            const std::string code = id == kept->end() ? std::string() : " (" + id->second + ")";
            const std::set<std::string>& fields = handler.unreadableFields();
            if (rid != kept->end() && !isAcknowledgeable(rid->second)) {
                // Named in the acknowledgement it would name other commands
                // or none, and the server would refuse the acknowledgement of
                // every command fetched with it. It comes again and is
                // skipped again.
                log.error("getRmcCommands : Command rid " + shownRid(rid->second) + code +
                          " cannot be acknowledged (its rid is not a plain number); it is skipped and not "
                          "acknowledged");
                return;
            }
            if (fields.empty()) {
                if (rid != kept->end()) {
                    read.push_back(std::move(kept));
                    return;
                }
                log.error("getRmcCommands : Command without a rid" + code +
                          " cannot be acknowledged; it is skipped and not acknowledged");
                return;
            }
            std::string names;
            for (const std::string& field : fields) names += (names.empty() ? "" : ", ") + field;
            const bool named = rid != kept->end();
            log.error("getRmcCommands : Command " + (named ? "rid " + rid->second : "without a readable rid") + code +
                      " cannot be read (" + names + ": not UTF-8, or a character XML does not allow); it is skipped" +
                      (named ? " and acknowledged" : ""));
            // Without its id it cannot be acknowledged: it comes again and is
            // skipped again.
            if (named) skipped.push_back(std::move(kept));
        });
        parseXmlText(handler, reply);
        commands = std::move(read);
        if (unreadable) *unreadable = std::move(skipped);
        return true;
    });
}

bool QuovanConnector::ackRmcCommands(const RecordList& commands) {
    if (commands.empty()) return true;
    Poco::Logger& log = Poco::Logger::get("root");
    return guardedCall("ackRmcCommands", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().rmc);
        if (!isAuthenticated()) {
            log.error("ackRmcCommands : Not authenticated. Cannot get rmc status");
            return false;
        }
        log.trace(getServerURI() + QUOVAN_ACK_RMC_COMMANDS);

        std::string rids;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (i) rids += '#';
            if (!commands[i]) continue;
            auto it = commands[i]->find(RMC_COMMAND_RID_KEY);
            if (it != commands[i]->end()) rids += it->second;
        }
        // The whole list is one form value: "#" travels encoded like the ids.
        std::string body;
        appendField(body, "command_rids", rids);
        appendField(body, "remote_client_id", getSetting(RMC_CLIENT_ID));
        log.trace(body);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createPostMessage(request, QUOVAN_ACK_RMC_COMMANDS);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendForm(*session, request, body, response);
        log.trace(std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason());
        const std::string reply = readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
        log.debug("ackRmcCommands : " + maskSecretsInText(reply));
        const RecordList records = parseRecords(COMMAND_RECORD, reply);

        std::string result, message;
        switch (judgeCommandReply(records, result, message)) {
        case CommandReply::Success:
            return true;
        case CommandReply::Refused:
            log.error("ackRmcCommands: Rmc Command ack failed.  result=" + result + " message: " + message);
            setLastError(message);
            return false;
        case CommandReply::Unexpected:
            break;
        }
        log.error("Unexpected XML response. More than the expected records received!");
        return false;
    });
}

bool QuovanConnector::getAndAckRmcCommands(RecordList& commands) {
    RecordList unreadable;
    if (!getRmcCommands(commands, &unreadable)) return false;
    RecordList acknowledged = commands;
    acknowledged.insert(acknowledged.end(), unreadable.begin(), unreadable.end());
    return ackRmcCommands(acknowledged);
}

}  // namespace Quovan
