/*
 * Maps each exchange operation to its fixed failure wording. texts() returns a reference into
 * function-local constexpr tables, so the returned views stay valid for the whole program.
 */
#pragma once

// The failure texts of each exchange operation (internal to the module).

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zelm::http {

struct Texts {
  std::string_view name;            // "status", "revoke", "chat"
  std::string_view connect_failed;  // followed by the error, except for chat
  std::string_view request_failed;  // followed by the error
  std::string_view read_failed;     // followed by the error
  std::string_view too_large;
  std::string_view no_terminator;
  std::string_view no_status_code;
  std::string_view malformed_prefix;  // before the chunked decoder's text
};

inline const Texts& texts(Operation op) {
  static constexpr Texts status{"status",
                                "status connect failed: ",
                                "status request failed: ",
                                "status read failed: ",
                                "status response exceeded 64 KiB",
                                "status response has no header terminator",
                                "status response has no status code",
                                ""};
  static constexpr Texts revoke{"revoke",
                                "revoke connect failed: ",
                                "revoke request failed: ",
                                "revoke read failed: ",
                                "revoke response exceeded 64 KiB",
                                "revoke response has no header terminator",
                                "revoke response has no status code",
                                ""};
  // The chat connect text is a whole sentence meant for the owner, with no error appended, unlike
  // the status and revoke texts.
  static constexpr Texts chat{"chat",
                              "The worker is not reachable. Restart it and try again.",
                              "the chat request could not be sent: ",
                              "the chat reply could not be read: ",
                              "the chat reply exceeded 64 KiB",
                              "the chat reply has no header terminator",
                              "the chat reply has no status code",
                              "the chat reply is malformed: "};
  switch (op) {
    case Operation::status:
      return status;
    case Operation::revoke:
      return revoke;
    case Operation::chat:
      // Chat breaks out instead of returning, so chat and any value outside the three named cases
      // all reach the final return and get the chat texts.
      break;
  }
  return chat;
}

}  // namespace zelm::http
