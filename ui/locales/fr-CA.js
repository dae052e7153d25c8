// French (Canada) interface texts: the French (France) table with Canadian usage.
// Loaded rather than imported: a static import beside the boot's top-level awaits makes the build
// emit fr-FR twice, the table and an empty stub that re-exports it.
const { default: frFR } = await import("./fr-FR.js");

export default {
  ...frFR,
  accountAlreadyExists: "Un compte existe déjà pour cette adresse courriel. Connectez-vous à ce compte pour y associer Google.",
  bluetoothMonitorUnavailableOnWeb: "Le moniteur Bluetooth n’est pas disponible dans la version Web.",
  checkCredentials: "Vérifiez l’adresse courriel et le mot de passe.",
  confirmDeleteAllNotifications: "Supprimer définitivement toutes les notifications et leurs données?",
  confirmDeleteDevice: "Supprimer l’appareil « {0} »?",
  confirmDeleteNotification: "Supprimer définitivement cette notification et ses données?",
  confirmDeletePreset: "Supprimer « {0} » pour tous les profils?",
  confirmDeleteProfile: "Supprimer le profil « {0} »? Ses pesées seront aussi retirées de l’historique.",
  confirmDeleteWeighIn: "Supprimer la pesée du {0}?",
  emailAddress: "Adresse courriel",
  googleEmailNotVerified: "Google doit fournir une adresse courriel vérifiée pour créer un compte.",
  importCompleted: "Importation terminée.",
  incorrectEmailAddressOrPassword: "Adresse courriel ou mot de passe incorrect.",
  obesityI: "Obésité de classe I",
  obesityIi: "Obésité de classe II",
  obesityIii: "Obésité de classe III",
  overweight: "Excès de poids",
  restoreProfileWeighIns: "Restaurer aussi les pesées de ce profil ({0})?",
  validEmailRequired: "Saisissez une adresse courriel valide.",
  webMode: "Mode Web",
  crashReportsExplanation: "Activé par défaut. Les rapports aident à corriger les erreurs. Lorsque vous êtes connecté, les rapports sont associés à votre compte afin que le soutien technique puisse vous identifier.",
  playUpdateQuestion: "Voulez-vous mettre à jour?",
  "diagnostic.invalidDeviceNameUsesLettersNumbers": "Nom d’appareil invalide. Utilisez des lettres, des chiffres, des espaces, des tirets ou des traits de soulignement.",
};
