// Endpoint extraction: which described methods of a handler object are RPC endpoints, and the
// request and response type names they advertise in the registry.
//
// Pure functions over type descriptions; safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "framework/register/register.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::registry {

// The endpoint of one method (receiver first in its function type), or nullptr when the method
// is not an RPC method: not exported, a parameter count other than 3 (receiver, request,
// response) or 4 (receiver, context, request, response), or a request or response type
// without a usable name. A response that is a function or an interface marks a stream
// ("Stream" = "true" in the metadata). Name is the method name.
std::shared_ptr<Endpoint> ExtractEndpoint(const reflect::Method& method);

// The advertised name of a type: empty at depth 3, for no type, lists, maps, unnamed types and
// names beginning with a lower-case letter; one pointer is followed.
std::string ExtractValue(const reflect::Type* type, int depth = 0);

// The message type name a subscriber function takes: parameter 1, 2 or 3 of a function with
// that many parameters; empty otherwise.
std::string ExtractSubValue(const reflect::Type* func);

}  // namespace orvex::registry
