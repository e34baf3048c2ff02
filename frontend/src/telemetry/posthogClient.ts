// The analytics client proper, loaded on demand. Everything automatic is off: the page sends
// only the events it records, with the allow-listed properties, and keeps nothing in storage.
// The library's own opt-in and opt-out are not used, because they always store the choice
// (in localStorage or a cookie); capturing is gated here instead, in memory.
import posthog from "posthog-js/dist/module.no-external";
import type { AnalyticsClient, AnalyticsConfig } from "./analyticsClient";
import { allowListed } from "./model/usage";

export function createPosthogClient(config: AnalyticsConfig, distinctId: string): AnalyticsClient {
  let capturing = false;
  posthog.init(config.key, {
    api_host: config.host,
    persistence: "memory",
    disable_persistence: true,
    bootstrap: { distinctID: distinctId },
    person_profiles: "identified_only",
    autocapture: false,
    capture_pageview: false,
    capture_pageleave: false,
    capture_exceptions: false,
    capture_dead_clicks: false,
    capture_heatmaps: false,
    capture_performance: false,
    rageclick: false,
    disable_session_recording: true,
    disable_surveys: true,
    disable_product_tours: true,
    disable_conversations: true,
    disable_web_experiments: true,
    disable_external_dependency_loading: true,
    // Stops the flags request and the remote configuration it would load.
    advanced_disable_flags: true,
    advanced_disable_feature_flags: true,
    save_referrer: false,
    save_campaign_params: false,
    mask_personal_data_properties: true,
    before_send: (event) => {
      if (!event || !capturing) return null;
      event.properties = allowListed(event.properties);
      delete event.$set;
      delete event.$set_once;
      return event;
    },
  });
  return {
    optIn: () => {
      capturing = true;
    },
    optOut: () => {
      capturing = false;
    },
    capture: (name, props) => {
      if (capturing) posthog.capture(name, props);
    },
  };
}
