/*
 * Declares the accessors for the channel request and response records; each returns a reference to
 * one shared record built on its first call.
 */
#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& GetChannelRequest();
const http::Record& GetChannelResponse();
const http::Record& SetChannelRequest();
const http::Record& SetChannelResponse();
const http::Record& DeleteChannelRequest();
const http::Record& DeleteChannelResponse();
const http::Record& ListChannelsResponse();
const http::Record& ValidateChannelRequest();
const http::Record& ValidateChannelResponse();

}  // namespace tc::schemas
