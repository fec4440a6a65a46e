/*
 * Appends summaries and addresses to an output string as compact JSON objects. Strings are written
 * through append_json_string and numbers through append_json_number.
 */
#include "mail/summary_json.hpp"

#include "mail/summary.hpp"

namespace quillery {

void append_address_json(std::string& out, const Address& a) {
    out.append("{\"name\":");
    append_json_string(out, a.name);
    out.append(",\"email\":");
    append_json_string(out, a.email);
    out.push_back('}');
}

void append_summary_json(std::string& out, const Summary& s) {
    out.append("{\"uid\":");
    append_json_number(out, s.uid);
    out.append(",\"from\":");
    append_address_json(out, s.from);
    out.append(",\"to\":[");
    // Commas go only between elements, so an empty recipient list is written as [].
    for (size_t i = 0; i < s.to.size(); ++i) {
        if (i) out.push_back(',');
        append_address_json(out, s.to[i]);
    }
    out.append("],\"subject\":");
    append_json_string(out, s.subject);
    out.append(",\"date\":");
    append_json_number(out, s.date);
    // The booleans are written as literal text, so no conversion call is needed.
    out.append(s.seen ? ",\"seen\":true" : ",\"seen\":false");
    out.append(s.flagged ? ",\"flagged\":true" : ",\"flagged\":false");
    out.append(s.answered ? ",\"answered\":true" : ",\"answered\":false");
    out.append(",\"size\":");
    append_json_number(out, s.size);
    out.append(",\"send_at\":");
    append_json_number(out, s.send_at);
    out.append(",\"snoozed_until\":");
    append_json_number(out, s.snoozed_until);
    // The key comes last and only for states other than waiting. Example: a sent message ends with
    // ,"scheduled_state":"sent"}.
    if (const std::string_view state = mail::scheduled_state_name(s.scheduled_state); !state.empty()) {
        out.append(",\"scheduled_state\":");
        append_json_string(out, state);
    }
    out.push_back('}');
}

}  // namespace quillery
