export const vendor = "shared chunk";
