/*
 * Declares the coroutine handlers behind the alerting part of the API. They share one function
 * type, so a handler is given the request and the application state by reference, and both must
 * outlive the awaited response.
 */
#pragma once
// The routes of notification channels, alert rules, their links and alert events.
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kChannelsLogTarget = "quorindale_server::api::channels";
inline constexpr std::string_view kAlertsLogTarget = "quorindale_server::api::alerts";

using AlertingRouteFn = boost::asio::awaitable<http::Response>(http::Request&, AppState&);

// An alias of a function type can declare several functions at once but cannot define one, so a
// definition has to spell out the full signature.
AlertingRouteFn list_channels, create_channel, get_channel, update_channel, delete_channel, test_channel;
AlertingRouteFn list_alert_rules, create_alert_rule, get_alert_rule, update_alert_rule_handler, delete_alert_rule_handler;
AlertingRouteFn get_rule_channels_handler, set_rule_channels, link_channel, unlink_channel;
AlertingRouteFn list_active_alerts, list_alert_history, acknowledge_alert, snooze_alert;

}  // namespace quorindale::api
