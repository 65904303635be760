// SPDX-License-Identifier: MIT
#include "live_events.h"

#include <cstring>

#include <yyjson.h>

// Turns the library's JSON answer into a vector of live_event or an Error, and frees the parsed
// tree before it returns. An error string wins over an events array, and a root with neither gives
// the fixed message.
Expected<std::vector<live_event>> parse_events(const char *doc) {
    if (!doc) return Error{"out of memory"};
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    if (!d) return Error{"out of memory"};
    yyjson_val *root = yyjson_doc_get_root(d);
    std::vector<live_event> events;
    Expected<std::vector<live_event>> out = Error{"not an answer of the live library"};
    if (const char *message = yyjson_get_str(yyjson_obj_get(root, "error"))) {
        out = Error{message};
    } else if (yyjson_val *list = yyjson_obj_get(root, "events"); yyjson_is_arr(list)) {
        size_t i, max;
        yyjson_val *e;
        yyjson_arr_foreach(list, i, max, e) {
            // {"start_ms":120} becomes {true, 120, 0}, and {"t0_ms":120,"t1_ms":900} becomes
            // {false, 120, 900}. A missing number reads as 0.
            if (yyjson_val *start = yyjson_obj_get(e, "start_ms"))
                events.push_back({true, yyjson_get_sint(start), 0});
            else
                events.push_back({false, yyjson_get_sint(yyjson_obj_get(e, "t0_ms")),
                                  yyjson_get_sint(yyjson_obj_get(e, "t1_ms"))});
        }
        out = std::move(events);
    }
    yyjson_doc_free(d);
    return out;
}
