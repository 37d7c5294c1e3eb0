// The request handler of every server listener: control requests go to the
// control interface; every other request is recorded, meets its injected
// fault (if one is armed) and then the session or file call of its path.
// Nothing a client sends may end the process: every exception of a handler is
// caught here and ends only that connection.
#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <string>

#include "testserver/Server.h"

namespace PxServer {

class DispatcherFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    DispatcherFactory(Server& srv, std::string listener) : m_srv(srv), m_listener(std::move(listener)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    Server& m_srv;
    std::string m_listener;
};

}  // namespace PxServer
