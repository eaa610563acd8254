#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http/http.h"

namespace kelvane::transport {

/// The problem document of an error answer (RFC 9457 with the extra member "technicalError"), also usable as
/// an error: a component that wants the client to see a specific message returns one (inside any chain of
/// wrapped errors) and `WriteErrorWithTraceHeader` answers with its status, detail and technical text.
class ErrorDetails : public base::ErrorBase {
  public:
    std::string Type;
    std::string Title;
    int Status = 0;
    std::string Detail;
    std::string TechnicalError;

    ErrorDetails() = default;
    ErrorDetails(std::string type, std::string title, int status, std::string detail, std::string technicalError)
        : Type(std::move(type)),
          Title(std::move(title)),
          Status(status),
          Detail(std::move(detail)),
          TechnicalError(std::move(technicalError)) {}

    /// Title, ": ", TechnicalError ("Unauthorized: token expired").
    [[nodiscard]] std::string Text() const override { return Title + ": " + TechnicalError; }
    [[nodiscard]] std::string TypeName() const override { return "*transport.ErrorDetails"; }
    /// The record as an error value.
    [[nodiscard]] base::Error ToError() const { return base::Error::Make<ErrorDetails>(*this); }
    /// The JSON document: the five members in the order type, title, status, detail, technicalError, all
    /// present, with "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
    [[nodiscard]] std::string JSON() const;
};

/// A record with Type "about:blank", Title the standard reason phrase of status (empty for a code without
/// one) and the given status, detail and technical text.
ErrorDetails NewErrorDetails(int status, std::string detail, std::string technicalError);

/// Answers a tunnelled request with an error: status, "Content-Type: application/problem+json", the problem
/// document and a fresh pair of trace headers ("traceparent", "tracestate"). An `ErrorDetails` found in err's
/// chain wins over detail and status; otherwise the record is made from status, detail and err's text. The
/// answer is logged at Error with its trace parent; a failure to write it is only logged.
void WriteErrorWithTraceHeader(http::ResponseWriter& w, std::string_view detail, const base::Error& err, int status);

}  // namespace kelvane::transport
