#include "http_frontend.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>
#include <QUrlQuery>

#include "server_log.h"

namespace ovira::server {

namespace {
std::string method_name(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get:
      return "GET";
    case QHttpServerRequest::Method::Put:
      return "PUT";
    case QHttpServerRequest::Method::Delete:
      return "DELETE";
    case QHttpServerRequest::Method::Post:
      return "POST";
    case QHttpServerRequest::Method::Head:
      return "HEAD";
    case QHttpServerRequest::Method::Options:
      return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
      return "PATCH";
    default:
      return "OTHER";
  }
}
}  // namespace

std::string local_origin(const QTcpSocket& socket, bool tls) {
  // The address this connection reached, never the request's Host header
  // (which the sender chooses and would end up in signed links).
  QHostAddress address = socket.localAddress();
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(v4);
  std::string host = address.toString().toStdString();
  if (address.protocol() == QAbstractSocket::IPv6Protocol) host = "[" + host + "]";
  return std::string(tls ? "https://" : "http://") + host + ":" +
         std::to_string(socket.localPort());
}

HttpFrontend::HttpFrontend(ExamService& service, bool tls, QObject* parent)
    : QAbstractHttpServer(parent), service_(service), tls_(tls) {}

bool HttpFrontend::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  HttpRequest req;
  req.method = method_name(request.method());
  req.path = request.url().path(QUrl::FullyDecoded).toStdString();
  for (const auto& item : QUrlQuery(request.url()).queryItems(QUrl::FullyDecoded))
    req.query[item.first.toStdString()] = item.second.toStdString();
  for (const auto& h : request.headers())
    req.headers[h.first.toLower().toStdString()] = h.second.toStdString();
  req.body = request.body().toStdString();
  req.remote_address = request.remoteAddress().toString().toStdString();
  req.origin = local_origin(*socket, tls_);

  HttpReply reply = service_.handle(req);
  // The query (signatures) and the headers (tokens) never reach the log.
  log_info("{} {} {} {} bytes", req.method, req.path, reply.status, reply.body.size());
  QHttpServerResponder responder = makeResponder(request, socket);
  responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
  responder.writeHeader("Content-Type", QByteArray::fromStdString(reply.content_type));
  responder.writeHeader("Content-Length",
                        QByteArray::number(static_cast<qulonglong>(reply.body.size())));
  responder.writeHeader("Cache-Control", "no-store");
  for (const auto& [k, v] : reply.headers)
    responder.writeHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
  responder.writeBody(reply.body.data(), static_cast<qint64>(reply.body.size()));
  return true;
}

void HttpFrontend::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  HttpReply reply = HttpReply::error(404, "Not found.", "NOT_FOUND");
  QHttpServerResponder responder = makeResponder(request, socket);
  responder.writeStatusLine(QHttpServerResponder::StatusCode::NotFound);
  responder.writeHeader("Content-Type", "application/json");
  responder.writeHeader("Content-Length",
                        QByteArray::number(static_cast<qulonglong>(reply.body.size())));
  responder.writeBody(reply.body.data(), static_cast<qint64>(reply.body.size()));
}

}  // namespace ovira::server
