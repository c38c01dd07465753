export default {
  app: {
    meta: {
      title: "Quibel Activities Proxy",
      language_label: "Language",
      language_option: {
        fr: "FR",
        en: "EN",
      },
    },
    proxy: {
      subtitle: "To connect your robot to Quibel Activities, enable the proxy.",
      status: {
        enabled: "The proxy is enabled",
        disabled: "The proxy is disabled",
      },
      controls: {
        enabled: "Enabled",
        disabled: "Disabled",
        group_label: "Proxy state",
      },
      ip: "Robot IP: {{ip}}",
      server: {
        title: "Local server could not start",
        port_in_use: "Port {{port}} is already in use. Stop the other program using it, then try again.",
        generic_error: "An error occurred while starting the local proxy server. You can try again.",
        retry: "Retry",
        retrying: "Retrying...",
      },
      close_modal: {
        close_label: "Close",
        warning: "Closing Quibel Activities Proxy will disconnect Quibel Activities from the robot.",
        question: "Close Quibel Activities Proxy?",
        cancel: "Cancel",
        confirm: "Confirm",
        confirming: "Closing...",
      },
      version_label: "Application version {{version}}",
    },
    errors: {
      internal:
        "Please verify your wifi connection and stability. Quibel Proxy failed to connect to Quibel Activities. (code: {{code}})",
    },
  },
};
