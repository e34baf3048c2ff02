// The analytics client proper, loaded on demand. Everything automatic is off: the page sends
// only the events it records, with the allow-listed properties, and keeps nothing in storage.
import posthog from "posthog-js/dist/module.no-external";
import type { AnalyticsClient, AnalyticsConfig } from "./analytics";
import { allowListed } from "./model/usage";

export function createPosthogClient(config: AnalyticsConfig, distinctId: string): AnalyticsClient {
  posthog.init(config.key, {
    api_host: config.host,
    persistence: "memory",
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
    advanced_disable_feature_flags: true,
    save_referrer: false,
    save_campaign_params: false,
    mask_personal_data_properties: true,
    opt_out_capturing_by_default: true,
    before_send: (event) => {
      if (!event) return null;
      event.properties = allowListed(event.properties);
      delete event.$set;
      delete event.$set_once;
      return event;
    },
  });
  return {
    optIn: () => posthog.opt_in_capturing({ captureEventName: false }),
    optOut: () => posthog.opt_out_capturing(),
    capture: (name, props) => {
      posthog.capture(name, props);
    },
  };
}
