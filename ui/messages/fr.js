export default {
  app: {
    meta: {
      title: "Quibel Activities Proxy",
      language_label: "Langue",
      language_option: {
        fr: "FR",
        en: "EN",
      },
    },
    proxy: {
      subtitle: "Pour connecter votre robot à Quibel activities, activer le proxy.",
      status: {
        enabled: "Le proxy est activé",
        disabled: "Le proxy est désactivé",
      },
      controls: {
        enabled: "Activé",
        disabled: "Désactivé",
        group_label: "Etat du proxy",
      },
      ip: "IP robot: {{ip}}",
      server: {
        title: "Le serveur local n'a pas pu démarrer",
        port_in_use:
          "Le port {{port}} est déjà utilisé. Arrêtez l'autre programme qui l'utilise, puis réessayez.",
        generic_error:
          "Une erreur est survenue au démarrage du serveur proxy local. Vous pouvez réessayer.",
        retry: "Réessayer",
        retrying: "Nouvel essai...",
      },
      close_modal: {
        close_label: "Fermer",
        warning:
          "En fermant Quibel Activities Proxy vous perdrez la connexion entre Quibel Activities et le robot.",
        question: "Fermer Quibel Activities Proxy ?",
        cancel: "Annuler",
        confirm: "Confirmer",
        confirming: "Fermeture...",
      },
      version_label: "Version de l'application {{version}}",
    },
    errors: {
      internal:
        "Veuillez vérifier votre connexion wifi et sa stabilité. Quibel Proxy n'a pas réussi à se connecter à Quibel Activities. (code : {{code}})",
    },
  },
};
