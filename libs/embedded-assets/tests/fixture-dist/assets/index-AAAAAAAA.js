import { mount } from "./ui-BBBBBBBB.js";
mount(document.getElementById("root"));
