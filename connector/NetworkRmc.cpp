// The remote-management exchange: the client reports a status pair, fetches
// the commands the administrator queued and acknowledges them by their ids.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

namespace Quovan {

void QuovanConnector::setRmcClientAckPayload(std::string status, std::string message) {
    Platform::MutexLock lock(m_stateMutex);
    m_rmcClientStatus = std::move(status);
    m_rmcClientStatusMessage = std::move(message);
}

bool QuovanConnector::getRmcCommands(RecordList& commands) {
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
        commands = parseRecords(RMC_COMMAND_RECORD, reply);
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
    if (!getRmcCommands(commands)) return false;
    return ackRmcCommands(commands);
}

}  // namespace Quovan
