/*
 * Builds a response that records its request text, empty for null.
 */
#include "HTTPResponse.h"

HTTPResponse::HTTPResponse(const char* request) : request_(request ? request : "")
{}
