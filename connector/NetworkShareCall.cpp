// The one request pattern of the sharing and collaboration calls.
//
// Each sharing call describes its request in a ShareCall (command path, form
// body or query, time-out, log texts) and hands it to one of three runners:
// - shareExchange: sign-in check, fresh session (proxy included), request,
//   trace line, send, optional status line; a reply status other than 2xx is a
//   failure; the body is read whole with the object's size cap and handed on.
// - shareRecords: the reply flattened into records of the call's record name
//   and checked for shape before it replaces the caller's lists: an HTML page,
//   or the server's command record where other records were asked for, is a
//   failure, and so is a command reply that holds no command record. A reply
//   with no records of the asked kind is otherwise a valid empty list.
// - shareText: the reply body handed back byte for byte (not empty).
// Everything runs inside guardedCall, so no exception leaves a call; on every
// failure the caller's out-parameters keep what they held. The sharing calls
// leave the last error alone. No lock is held while a request is on the wire.
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/XmlParser.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>

namespace Quovan {

namespace {

Poco::Logger& rootLog() { return Poco::Logger::get("root"); }

// The reply reader, noting the document element and whether the server's
// command record stands outside the asked records (its refusal form).
class ShapeHandler : public QuovanXmlHandler {
public:
    explicit ShapeHandler(const std::string& recordName) : QuovanXmlHandler(recordName), m_recordName(recordName) {}

    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override {
        if (m_root.empty()) m_root = Poco::toLower(localName);
        if (localName == m_recordName) ++m_recordDepth;
        else if (localName == COMMAND_RECORD && m_recordDepth == 0) m_strayCommand = true;
        QuovanXmlHandler::startElement(uri, localName, qname, attributes);
    }
    void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname) override {
        if (localName == m_recordName && m_recordDepth > 0) --m_recordDepth;
        QuovanXmlHandler::endElement(uri, localName, qname);
    }

    const std::string& root() const { return m_root; }
    bool strayCommand() const { return m_strayCommand; }

private:
    std::string m_recordName;
    std::string m_root;
    int m_recordDepth = 0;
    bool m_strayCommand = false;
};

}  // namespace

QuovanConnector::ShareCall QuovanConnector::sharePost(const std::string& op, const std::string& notSignedIn,
                                                      const std::string& command, const std::string& body,
                                                      int timeout) const {
    ShareCall call;
    call.op = op;
    call.notSignedIn = notSignedIn;
    call.target = command;
    call.body = body;
    call.logBody = body;
    call.timeout = timeout;
    return call;
}

QuovanConnector::ShareCall QuovanConnector::shareGet(const std::string& op, const std::string& notSignedIn,
                                                     const std::string& target, int timeout) const {
    ShareCall call;
    call.op = op;
    call.notSignedIn = notSignedIn;
    call.target = target;
    call.get = true;
    call.timeout = timeout;
    call.statusLog = true;
    return call;
}

bool QuovanConnector::shareExchange(const ShareCall& call,
                                    const std::function<bool(const std::string& reply)>& onReply) {
    return guardedCall(
        call.op,
        [&]() -> bool {
            if (!isAuthenticated()) {
                rootLog().error(call.notSignedIn);
                return false;
            }
            auto session = openSession(call.timeout);
            Poco::Net::HTTPRequest request(call.http10 ? Poco::Net::HTTPMessage::HTTP_1_0
                                                       : Poco::Net::HTTPMessage::HTTP_1_1);
            if (call.get) createGetMessage(request, call.target);
            else createPostMessage(request, call.target);

            const std::string base = call.traceBase.empty() ? getServerURI() : call.traceBase;
            rootLog().trace(base + call.target + (call.logBody.empty() ? std::string() : " " + call.logBody));

            Poco::Net::HTTPResponse response;
            std::istream* in = nullptr;
            if (call.get) {
                in = &sendGet(*session, request, response);
            } else if (call.formBody) {
                in = &sendForm(*session, request, call.body, response);
            } else {
                request.setContentLength(static_cast<std::streamsize>(call.body.size()));
                std::ostream& out = session->sendRequest(request);
                out << call.body;
                out.flush();
                in = &session->receiveResponse(response);
            }
            if (call.statusLog) rootLog().trace(std::to_string(response.getStatus()) + " " + response.getReason());
            if (response.getStatus() < 200 || response.getStatus() >= 300) {
                rootLog().error(call.op + " : Bad HTTP Status: " + std::to_string(response.getStatus()) + " " +
                                response.getReason());
                return false;
            }
            return onReply(readReplyBody(*in));
        },
        nullptr, call.failureLine);
}

bool QuovanConnector::shareRecords(const ShareCall& call, const std::string& recordName, RecordList& records,
                                   RecordList* meta, bool countLog, bool dumpReply) {
    return shareExchange(call, [&](const std::string& reply) -> bool {
        ShapeHandler handler(recordName);
        parseXmlText(handler, reply);
        RecordList parsed = handler.getParsedData();
        RecordList parsedMeta = handler.getMetaData();
        if (handler.root() == "html") {
            rootLog().error(call.op + " : The reply is an HTML page, not the server's answer");
            return false;
        }
        if (recordName == COMMAND_RECORD ? parsed.empty() : handler.strayCommand()) {
            std::string line = call.op + " : Unexpected reply";
            if (recordName != COMMAND_RECORD) {
                // The server's refusal in place of the records: name its reason.
                std::string result, message;
                judgeCommandReply(parseRecords(COMMAND_RECORD, reply), result, message);
                line += ": result=" + result + " message: " + message;
            } else {
                line += " without a command record";
            }
            rootLog().error(line);
            return false;
        }
        records = std::move(parsed);
        if (meta) *meta = std::move(parsedMeta);
        if (dumpReply) {
            if (meta) logRecords(*meta);
            logRecords(records);
        }
        if (countLog) rootLog().trace(std::to_string(records.size()) + " records received ");
        return true;
    });
}

bool QuovanConnector::shareText(const ShareCall& call, std::string& reply) {
    return shareExchange(call, [&](const std::string& text) -> bool {
        if (text.empty()) {
            rootLog().error(call.op + " : The reply is empty");
            return false;
        }
        reply = text;
        return true;
    });
}

}  // namespace Quovan
