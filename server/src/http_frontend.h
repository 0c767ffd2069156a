#pragma once

#include <QAbstractHttpServer>
#include <string>

#include "service.h"

class QTcpSocket;

namespace ovira::server {

// "http://<address>:<port>" of the local end of a connection: where a client
// reached this server. Upload links start with it unless --public-url is set.
std::string local_origin(const QTcpSocket& socket, bool tls);

// Qt HttpServer front end: turns each request into an HttpRequest, hands it
// to the service and writes its reply. Every route is the service's; the Qt
// router is not used so that unknown paths and methods get the same JSON
// errors as everything else.
class HttpFrontend : public QAbstractHttpServer {
 public:
  HttpFrontend(ExamService& service, bool tls, QObject* parent = nullptr);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  ExamService& service_;
  bool tls_;
};

}  // namespace ovira::server
